# Wire types, host keys and certificates.
ostrel_library(ostrel_ssh_wire SOURCES wire.cpp DEPS ostrel_base)
ostrel_test(wire_test SOURCES wire_test.cpp DEPS ostrel_ssh_wire)
ostrel_library(ostrel_ssh_keys SOURCES public_key.cpp keys_plain.cpp keys_certificate.cpp keys_evp.cpp
               DEPS ostrel_ssh_wire OpenSSL::Crypto)
ostrel_test(public_key_test SOURCES public_key_test.cpp DEPS ostrel_ssh_keys)
# The agent's host key check sits on top of the parser; one target fuzzes both.
if(EXISTS ${PROJECT_SOURCE_DIR}/bridge-client/hostkey.cpp)
  ostrel_fuzz_target(host_key_fuzz SOURCE ${PROJECT_SOURCE_DIR}/bridge-client/hostkey_fuzz.cpp
                     CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corpus/keys DEPS ostrel_bridge_hostkey)
endif()
