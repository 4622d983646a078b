# irc::irc, the one library programs link to, made of the objects of every
# part: an archive by default, or with BUILD_SHARED_LIBS libirc.so.<major>
# exporting only the irc:: API and Asio, which is part of it (cmake/irc.map). A shared build also makes the
# archive, irc::irc_static, for the packages that ship both.
include(GNUInstallDirs)

# What the installed headers need of other packages (no fmt; Asio, which
# irc/asio_engine.hpp and irc/async.hpp include, must be compiled with the
# library's Asio settings); the rest links privately.
set(IRC_PUBLIC_DEPS Threads::Threads)
set(IRC_PRIVATE_DEPS fmt::fmt OpenSSL::SSL OpenSSL::Crypto PkgConfig::UTF8PROC)

set(irc_objects)
foreach(part ${irc_parts})
  list(APPEND irc_objects $<TARGET_OBJECTS:${part}>)
endforeach()

function(irc_combined name type)
  add_library(${name} ${type} ${irc_objects})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${name} PUBLIC cxx_std_20)
  target_compile_definitions(${name} INTERFACE ${IRC_ASIO_DEFINITIONS})
  target_link_libraries(${name} PUBLIC ${IRC_PUBLIC_DEPS} PRIVATE ${IRC_PRIVATE_DEPS})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME irc)
endfunction()

if(BUILD_SHARED_LIBS)
  irc_combined(irc SHARED)
  set(irc_map ${PROJECT_SOURCE_DIR}/cmake/irc.map)
  # 0.x: the SONAME carries the major version, libirc.so.0.
  set_target_properties(irc PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    LINK_DEPENDS ${irc_map})
  target_link_options(irc PRIVATE -Wl,--version-script=${irc_map} -Wl,--exclude-libs,ALL)
  # Every symbol resolved at link time, except under the sanitizers, whose
  # runtime the executable brings.
  if(NOT IRC_SANITIZE)
    target_link_options(irc PRIVATE -Wl,--no-undefined)
  endif()
  irc_combined(irc_static STATIC)
else()
  irc_combined(irc STATIC)
endif()
add_library(irc::irc ALIAS irc)
