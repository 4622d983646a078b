# Debian packages of a shared build (-DBUILD_SHARED_LIBS=ON), made by
# `cpack -G DEB` in the build directory:
#   libirc0     the shared library (named after its SONAME)
#   libirc-dev  headers, the archive, the CMake package and pkg-config file
#   wrenshell   the program and its manual page
# The run-time dependencies come from dpkg-shlibdeps (libssl3, libfmt9,
# libutf8proc2, ...); the -dev package needs the -dev packages of what the
# headers and the archive use, and exactly the Asio the library was built
# with: an embedder shares Asio's code and statics with libirc.so
# (cmake/irc.map), and irc/asio_settings.hpp refuses any other version.
set(irc_so_package libirc${PROJECT_VERSION_MAJOR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME irc)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "irc developers <irc@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# So that dpkg-shlibdeps finds libirc.so.0 for wrenshell, whose dependency on
# it is written out below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${irc_so_package})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file, so that packages built against libirc depend on it.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "IRC client library for C++ (shared library)\n The connection, IRCv3 capabilities, ISUPPORT, targets, user lists and input\n commands of an IRC client.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libirc-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# Debian's libasio-dev carries the epoch 1.
math(EXPR irc_asio_next "${irc_asio_patch} + 1")
set(irc_asio_depends
  "libasio-dev (>= 1:${IRC_ASIO_VERSION_STRING}), libasio-dev (<< 1:${irc_asio_major}.${irc_asio_minor}.${irc_asio_next}~)")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "${irc_asio_depends}, libfmt-dev, libssl-dev, libutf8proc-dev, pkg-config")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "IRC client library for C++ (development files)\n Headers, the static library, a CMake package (find_package(irc)) and a\n pkg-config file.")

set(CPACK_DEBIAN_SHELL_PACKAGE_NAME wrenshell)
set(CPACK_DEBIAN_SHELL_PACKAGE_SECTION net)
set(CPACK_COMPONENT_SHELL_DESCRIPTION
  "Line-oriented IRC client printing every event as JSON\n Connects to one server, reads commands and text from standard input and\n prints every event it handles as an indented JSON document.")

if(BUILD_SHARED_LIBS)
  set(CPACK_COMPONENTS_ALL runtime development shell)
  set(irc_so_depends "${irc_so_package} (= ${PROJECT_VERSION})")
  string(PREPEND CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${irc_so_depends}, ")
  set(CPACK_DEBIAN_SHELL_PACKAGE_DEPENDS "${irc_so_depends}")
else()
  # A static build has no shared library; wrenshell then stands alone.
  set(CPACK_COMPONENTS_ALL development shell)
endif()

include(CPack)
