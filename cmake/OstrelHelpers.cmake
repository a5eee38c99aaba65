# Helpers shared by every directory's CMakeLists.txt.
include_guard(GLOBAL)

# ostrel_library(name SOURCES ... DEPS ...): a static library of one layer.
function(ostrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# ostrel_test(name SOURCES ... DEPS ...): a GoogleTest binary registered with CTest.
# Not built in the fuzzing configuration.
function(ostrel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(OSTREL_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  # Tests find their fixtures from the source root, whatever rewrites __FILE__ (ccache's base_dir does).
  target_compile_definitions(${name} PRIVATE OSTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

# ostrel_fuzz_target(name SOURCE file CORPUS dir DEPS ...): a libFuzzer entry point
# (LLVMFuzzerTestOneInput). In the fuzzing configuration (clang) it becomes a
# libFuzzer binary listed in fuzz-targets.txt; in every other build it is linked
# with a driver that replays the seed corpus, registered as a test, so the normal
# and sanitizer builds check every seed too.
function(ostrel_fuzz_target name)
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS" "DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCE})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(OSTREL_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    file(APPEND ${PROJECT_BINARY_DIR}/fuzz-targets.txt "${name} ${ARG_CORPUS}\n")
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
    add_test(NAME ${name}.corpus COMMAND ${name} ${ARG_CORPUS})
  endif()
endfunction()
