# The API reference: target `docs` (Doxygen) writes docs/html/ in the build
# directory from the public headers, the README's library sections and the
# pages in docs/. It exists when doxygen is installed.
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
  set(IRC_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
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
