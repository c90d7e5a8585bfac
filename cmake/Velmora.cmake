# velmora_test(<name> SOURCES <files...> LIBS <targets...> [PROGRAMS <targets...>]
#              [WRAPPER <command...>])
# One GoogleTest binary per module, its cases discovered by CTest when the tests run.
# PROGRAMS are the executables the tests start: each is built first and its path is the macro
# <TARGET>_PROGRAM (VelmoraMCP: VELMORAMCP_PROGRAM).
# WRAPPER runs the binary under another command (for example a private session bus).
function(velmora_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;PROGRAMS;WRAPPER" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # VelmoraTestSupport puts the repository root on the include path, so that every test header
  # is named from Tests/: "Tests/Support/TempFolder.h".
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} VelmoraTestSupport GTest::gtest GTest::gmock
                        GTest::gtest_main Threads::Threads)
  velmora_programs(${name} ${ARG_PROGRAMS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(ARG_WRAPPER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${ARG_WRAPPER}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()

# velmora_programs(<target> <programs...>): <target> runs the programs, found by their macros.
function(velmora_programs target)
  foreach(program ${ARGN})
    string(TOUPPER "${program}_PROGRAM" macro)
    target_compile_definitions(${target} PRIVATE ${macro}="$<TARGET_FILE:${program}>")
    add_dependencies(${target} ${program})
  endforeach()
endfunction()
