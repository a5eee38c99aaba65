# Run with cmake -P -DSOURCE_DIR=...: the development-key mark for pinned key
# lists that do and do not hold a development key.
cmake_minimum_required(VERSION 3.25)
include(${SOURCE_DIR}/cmake/DevelopmentKeys.cmake)
set(key_dir ${SOURCE_DIR}/tests/fixtures/keys)
foreach(pub dev_host_key dev_ca_key)
  file(STRINGS ${key_dir}/${pub}.pub line LIMIT_COUNT 1)
  string(REGEX MATCH "^[^ ]+ ([^ ]+)" _ "${line}")
  set(${pub} ${CMAKE_MATCH_1})
endforeach()
set(other "AAAAE2VjZHNhLXNoYTItbmlzdHAzODQAAAAIbmlzdHAzODQAAABhBOtherKey")
# A case is "expected|key|key": "|" stands for the ";" between the keys.
set(cases
  "true|${dev_host_key}|${dev_ca_key}"
  "true|${dev_ca_key}|${dev_host_key}"
  "true|${other}|${dev_ca_key}"
  "true|${dev_host_key}|${other}"
  "false|${other}|${other}2"
  "false|${dev_host_key}x|x${dev_ca_key}")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(POP_FRONT fields expected)
  ostrel_pins_development_key(got "${fields}" ${key_dir})
  if(NOT got STREQUAL expected)
    message(FATAL_ERROR "pinned ${fields}: marked ${got}, expected ${expected}")
  endif()
endforeach()
