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
# CMake strips programs and shared libraries for `cmake --install --strip` and
# in the packages (CPACK_STRIP_FILES), but not archives: the archive of a
# RelWithDebInfo build is mostly debug information (80 MB of 82). Its symbols
# stay, a program links with it as before.
if(TARGET irc_static)
  set(irc_archive irc_static)
else()
  set(irc_archive irc)
endif()
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:${irc_archive}>\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT development)
# An installed wrenshell finds its libirc.so under whatever prefix it was
# installed or unpacked: RUNPATH $ORIGIN/../lib (or wherever LIBDIR is).
if(BUILD_SHARED_LIBS)
  file(RELATIVE_PATH irc_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(wrenshell PROPERTIES INSTALL_RPATH "$ORIGIN/${irc_bin_to_lib}")
  target_link_options(wrenshell PRIVATE -Wl,--enable-new-dtags)
endif()
install(TARGETS wrenshell RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT shell)
# The manual page's footer names the project's version.
configure_file(docs/wrenshell.1.in ${PROJECT_BINARY_DIR}/docs/wrenshell.1 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/docs/wrenshell.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT shell)

# The public headers only, the API: the layers (irc/wire, irc/route,
# irc/protocol, irc/net), the root's internal headers, test support and tests
# stay out. The one list of them, which the API reference (cmake/Docs.cmake)
# covers too.
set(IRC_PUBLIC_HEADERS asio_engine asio_settings async channel client client_request clock config context engine
  error event events format query state status tags target tls_files wire_log)
list(TRANSFORM IRC_PUBLIC_HEADERS PREPEND irc/)
list(TRANSFORM IRC_PUBLIC_HEADERS APPEND .hpp)
foreach(leaf json isupport list ircutil handlers)
  file(GLOB_RECURSE leaf_headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} irc/${leaf}/*.hpp)
  list(FILTER leaf_headers EXCLUDE REGEX "(^|/)detail/|_test\\.hpp$")
  list(APPEND IRC_PUBLIC_HEADERS ${leaf_headers})
endforeach()
foreach(header ${IRC_PUBLIC_HEADERS})
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${dir} COMPONENT development)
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
# A program that includes Asio beside irc/asio_engine.hpp compiles it as the
# library does.
list(TRANSFORM IRC_ASIO_DEFINITIONS PREPEND -D OUTPUT_VARIABLE IRC_PC_ASIO_CFLAGS)
list(JOIN IRC_PC_ASIO_CFLAGS " " IRC_PC_ASIO_CFLAGS)
file(RELATIVE_PATH IRC_PC_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
configure_file(cmake/irc.pc.in ${PROJECT_BINARY_DIR}/irc.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/irc.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)
