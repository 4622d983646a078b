# The API reference: target `docs` (Doxygen) writes docs/html/ in the build
# directory from the installed headers, the README's library sections and the
# pages in docs/. It exists when doxygen is installed.
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
  set(IRC_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
  # The installed headers (cmake/Install.cmake), and no other.
  list(TRANSFORM IRC_PUBLIC_HEADERS PREPEND "${PROJECT_SOURCE_DIR}/" OUTPUT_VARIABLE irc_doc_headers)
  list(APPEND irc_doc_headers ${PROJECT_BINARY_DIR}/include/irc/version.hpp)
  list(JOIN irc_doc_headers " \\\n                         " IRC_DOCS_HEADERS)
  configure_file(docs/Doxyfile.in ${IRC_DOCS_DIR}/Doxyfile @ONLY)
  add_custom_command(OUTPUT ${IRC_DOCS_DIR}/mainpage.md
    COMMAND ${CMAKE_COMMAND} -DREADME=${PROJECT_SOURCE_DIR}/README.md
      -DOUT=${IRC_DOCS_DIR}/mainpage.md -P ${PROJECT_SOURCE_DIR}/cmake/MainPage.cmake
    DEPENDS README.md cmake/MainPage.cmake
    VERBATIM)
  add_custom_target(docs
    COMMAND Doxygen::doxygen ${IRC_DOCS_DIR}/Doxyfile
    DEPENDS ${IRC_DOCS_DIR}/mainpage.md
    WORKING_DIRECTORY ${IRC_DOCS_DIR}
    COMMENT "API reference in ${IRC_DOCS_DIR}/html"
    VERBATIM)
endif()
