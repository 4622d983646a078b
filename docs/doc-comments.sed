# Reads the headers' plain // comments as documentation, for Doxygen's
# INPUT_FILTER: a comment on lines of its own documents what follows it, one
# after a declaration on the same line documents that declaration.
/^}[[:space:]]*\/\/ namespace/b
s#^([[:space:]]*)//( |$)#\1///\2#
s#([;{}])([[:space:]]+)//( |$)#\1\2///<\3#
