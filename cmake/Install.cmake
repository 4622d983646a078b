# Installs libirc (with BUILD_SHARED_LIBS both libirc.so and libirc.a), the
# public headers under include/irc/, wrenshell and its manual page, a CMake
# package (find_package(irc 0.2) gives irc::irc) and a pkg-config file.
# Components: runtime (the shared library), development (everything a program
# is built with), shell (wrenshell); cmake/Package.cmake makes a Debian package
# of each.
include(CMakePackageConfigHelpers)

set(irc_installed irc)
if(TARGET irc_static)
  list(APPEND irc_installed irc_static)
endif()
install(TARGETS ${irc_installed} EXPORT ircTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
    NAMELINK_COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS wrenshell RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT shell)
install(FILES docs/wrenshell.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT shell)

# The public headers only, the API: the layers (irc/wire, irc/route,
# irc/protocol, irc/net), the root's internal headers, test support and tests
# stay out.
set(irc_public_headers asio_engine channel client clock config context engine error event format
  query state status tags target tls_files)
list(TRANSFORM irc_public_headers PREPEND irc/)
list(TRANSFORM irc_public_headers APPEND .hpp)
install(FILES ${irc_public_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/irc COMPONENT development)
foreach(leaf json isupport list ircutil handlers)
  install(DIRECTORY irc/${leaf} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/irc COMPONENT development
    FILES_MATCHING PATTERN "*.hpp"
    PATTERN "detail" EXCLUDE
    PATTERN "*_test.hpp" EXCLUDE)
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/include/irc/version.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/irc COMPONENT development)

set(irc_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/irc)
install(EXPORT ircTargets NAMESPACE irc:: DESTINATION ${irc_cmakedir} COMPONENT development)
configure_package_config_file(cmake/ircConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ircConfig.cmake
  INSTALL_DESTINATION ${irc_cmakedir})
# 0.x: a minor release may break the API, so find_package(irc 0.2) accepts 0.2.y
# only; from 1.0 on the same major version would do.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(irc_compat SameMinorVersion)
else()
  set(irc_compat SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ircConfigVersion.cmake
  COMPATIBILITY ${irc_compat})
install(FILES ${PROJECT_BINARY_DIR}/ircConfig.cmake ${PROJECT_BINARY_DIR}/ircConfigVersion.cmake
  DESTINATION ${irc_cmakedir} COMPONENT development)

# pkg-config: with the shared library the private dependencies are only needed
# for `pkg-config --static`.
if(BUILD_SHARED_LIBS)
  set(IRC_PC_REQUIRES "")
  set(IRC_PC_REQUIRES_PRIVATE "fmt openssl libutf8proc")
else()
  set(IRC_PC_REQUIRES "fmt openssl libutf8proc")
  set(IRC_PC_REQUIRES_PRIVATE "")
endif()
# Relative to the .pc file, so the installed tree can be moved or installed
# under any prefix.
file(RELATIVE_PATH IRC_PC_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
configure_file(cmake/irc.pc.in ${PROJECT_BINARY_DIR}/irc.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/irc.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)
