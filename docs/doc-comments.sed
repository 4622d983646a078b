# Doxygen's INPUT_FILTER for the headers: reads their plain // comments as
# documentation. A comment on lines of its own documents what follows it; one
# after a declaration on the same line documents that declaration.
/^}[[:space:]]*\/\/ namespace/b
s#^([[:space:]]*)//( |$)#\1///\2#
s#([;{}])([[:space:]]+)//( |$)#\1\2///<\3#
# Doxygen takes "irc:" for the start of an irc:// address; a leading "::"
# makes a name in a comment a link to the symbol again.
/\/\/\//s#(^|[^:`%[:alnum:]_])irc::#\1::irc::#g
# Comments are plain text: a backslash or an <word> in them is shown as
# written, not read as a Doxygen command or an HTML tag.
/^[[:space:]]*\/\/\//{
  s#\\([[:alpha:]])#\\\\\1#g
  s#<([[:alpha:]][[:alnum:]_-]*)>#\&lt;\1\&gt;#g
}
