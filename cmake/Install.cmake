# Installs the library (headers under include/irc/), wrenshell and its manual
# page, a CMake package (find_package(irc) gives irc::irc) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(irc_parts irc_handlers irc_core irc_list irc_isupport irc_ircutil irc_json)
install(TARGETS irc ${irc_parts} EXPORT ircTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS wrenshell RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY irc/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/irc
  FILES_MATCHING PATTERN "*.hpp"
  PATTERN "testing" EXCLUDE)
install(FILES docs/wrenshell.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(EXPORT ircTargets NAMESPACE irc:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/irc)
configure_package_config_file(cmake/ircConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/ircConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/irc)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ircConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ircConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/ircConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/irc)

# pkg-config lists the archives in link order.
set(IRC_PC_LIBS "")
foreach(part ${irc_parts})
  string(APPEND IRC_PC_LIBS " -l${part}")
endforeach()
# Relative to the .pc file, so the installed tree can be moved or installed
# under any prefix.
file(RELATIVE_PATH IRC_PC_PREFIX "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
configure_file(cmake/irc.pc.in ${CMAKE_CURRENT_BINARY_DIR}/irc.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/irc.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
