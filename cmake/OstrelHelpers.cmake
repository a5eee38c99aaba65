# Helpers shared by every directory's CMakeLists.txt.
include_guard(GLOBAL)

# ostrel_own_headers(target INTERFACE|PUBLIC): puts on the target's include
# path, for it and its users, the directory of the list file that defines it
# and nothing else of the tree: a folder in the build tree that links to that
# directory under its path from the source root. "log/log.h" is then found by
# the users of the library in log/ and by no one else.
function(ostrel_own_headers name scope)
  file(RELATIVE_PATH own ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_LIST_DIR})
  set(view ${PROJECT_BINARY_DIR}/headers/${name})
  # Made afresh: a view left by an older layout may hold a link where a
  # directory now goes (REMOVE_RECURSE removes links, never what they point to).
  file(REMOVE_RECURSE ${view})
  cmake_path(GET own PARENT_PATH parent)
  file(MAKE_DIRECTORY ${view}/${parent})
  file(CREATE_LINK ${CMAKE_CURRENT_LIST_DIR} ${view}/${own} SYMBOLIC)
  target_include_directories(${name} ${scope} ${view})
endfunction()

# ostrel_library(name SOURCES ... DEPS ...): a static library of one layer.
function(ostrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  ostrel_own_headers(${name} PUBLIC)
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

# ostrel_without_asio(name LIBRARIES ...): compiles every source of the given
# libraries once more, against a system include path that holds no Asio (nor
# Boost): the compiler's own directories, with the one that holds Asio replaced
# by a copy made of links to everything else in it. The cores that must not
# touch sockets or timers stay that way, or the build fails here. Not built in
# the fuzzing configuration, whose compiler lists other directories.
function(ostrel_without_asio name)
  cmake_parse_arguments(ARG "" "" "LIBRARIES" ${ARGN})
  if(OSTREL_FUZZ)
    return()
  endif()
  find_path(OSTREL_ASIO_INCLUDE_DIR asio.hpp REQUIRED)
  set(view ${PROJECT_BINARY_DIR}/include-without-asio)
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view})
  file(GLOB entries RELATIVE ${OSTREL_ASIO_INCLUDE_DIR} ${OSTREL_ASIO_INCLUDE_DIR}/*)
  foreach(entry IN LISTS entries)
    if(NOT entry MATCHES "^(asio|asio\\.hpp|boost)$")
      file(CREATE_LINK ${OSTREL_ASIO_INCLUDE_DIR}/${entry} ${view}/${entry} SYMBOLIC)
    endif()
  endforeach()

  set(sources "")
  foreach(library IN LISTS ARG_LIBRARIES)
    get_target_property(dir ${library} SOURCE_DIR)
    get_target_property(library_sources ${library} SOURCES)
    foreach(source IN LISTS library_sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir})
      list(APPEND sources ${source})
    endforeach()
  endforeach()

  add_library(${name} OBJECT ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -nostdinc)
  foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    if(dir STREQUAL OSTREL_ASIO_INCLUDE_DIR)
      set(dir ${view})
    endif()
    target_compile_options(${name} PRIVATE "SHELL:-isystem ${dir}")
  endforeach()
endfunction()
