# Doxygen's filter for the Markdown pages: it takes "irc:" for the start of
# an irc:// address. Outside code blocks, a name in text gets a leading "::",
# which makes it a link to the symbol, and one in a code span a "%", which
# keeps it as it is.
/^```/,/^```/b
s#`irc::#`%irc::#g
s#(^|[^:`%[:alnum:]_])irc::#\1::irc::#g
