# Whether a list of pinned keys (base64 wire forms) holds one of the
# development keys of tests/fixtures/keys, whose private halves come with the
# source: anyone can pose as the relay to a build that pins one.
# Sets <out> to true or false.
function(ostrel_pins_development_key out keys key_dir)
  set(pins false)
  foreach(pub dev_host_key.pub dev_ca_key.pub)
    file(STRINGS ${key_dir}/${pub} line LIMIT_COUNT 1)
    if(NOT line MATCHES "^[^ ]+ ([^ ]+)")
      message(FATAL_ERROR "${key_dir}/${pub}: no key")
    endif()
    if(CMAKE_MATCH_1 IN_LIST keys)
      set(pins true)
    endif()
  endforeach()
  set(${out} ${pins} PARENT_SCOPE)
endfunction()
