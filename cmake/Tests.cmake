find_package(GTest REQUIRED)
include(GoogleTest)

# One executable per test file, linked only to the part of the library it tests,
# so that a part builds and tests without the others.
function(irc_tests dir lib)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
  foreach(src ${srcs})
    get_filename_component(n ${src} NAME_WE)
    string(REPLACE "/" "_" prefix "${dir}")
    set(t ${prefix}_${n})
    add_executable(${t} ${src})
    target_compile_options(${t} PRIVATE ${IRC_WARNINGS})
    target_link_libraries(${t} PRIVATE ${lib} ${ARGN} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${t} PRIVATE IRC_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
      WRENSHELL_PATH="$<TARGET_FILE:wrenshell>")
    gtest_discover_tests(${t} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${prefix})
  endforeach()
endfunction()

irc_tests(irc/json irc_json)
irc_tests(irc/isupport irc_isupport)
irc_tests(irc/list irc_list)
irc_tests(irc/ircutil irc_ircutil)
irc_tests(irc irc_core irc_testing)
irc_tests(irc/wire irc_core irc_testing)
irc_tests(irc/route irc_core irc_testing)
irc_tests(irc/protocol irc_core irc_testing)
irc_tests(irc/net irc_core irc_testing)
irc_tests(irc/handlers irc_handlers irc_testing)
irc_tests(irc/testing irc_testing)
# Whole-library tests link the parts, which are the same objects as irc::irc
# but with every symbol visible, also beside a shared libirc.
irc_tests(cmd/wrenshell ${irc_parts} irc_testing)
target_sources(cmd_wrenshell_options_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/cmd/wrenshell/options.cpp)
irc_tests(tests ${irc_parts} irc_testing)
if(IRC_BUILD_EXAMPLES)
  target_compile_definitions(tests_examples_inspircd_test PRIVATE
    ECHOBOT_PATH="$<TARGET_FILE:echobot>" LOGGER_PATH="$<TARGET_FILE:logger>"
    MULTI_CLIENT_PATH="$<TARGET_FILE:multi_client>" EMBEDDER_PATH="$<TARGET_FILE:embedder>")
endif()

# The wire parser's tests read the public parser vectors, which are YAML.
find_package(yaml-cpp REQUIRED)
target_link_libraries(irc_wire_event_packet_test PRIVATE yaml-cpp)

# The layer rules of docs/architecture.md, on every include of the library.
add_test(NAME layers COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check_layers.sh)
set_tests_properties(layers PROPERTIES LABELS layers)

# The installed library, consumed by a program outside the tree. Sanitized
# builds are skipped: their archives need the sanitizer runtime to link.
if(NOT IRC_SANITIZE)
  add_test(NAME install_consumer
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/consumer/run.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(install_consumer PROPERTIES LABELS install TIMEOUT 300)
endif()
