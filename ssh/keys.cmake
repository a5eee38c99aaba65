# Wire types, host keys and certificates.
ostrel_library(ostrel_ssh_wire SOURCES wire.cpp DEPS ostrel_base)
ostrel_test(wire_test SOURCES wire_test.cpp DEPS ostrel_ssh_wire)
ostrel_library(ostrel_ssh_keys SOURCES public_key.cpp keys_plain.cpp keys_certificate.cpp keys_evp.cpp
               DEPS ostrel_ssh_wire OpenSSL::Crypto)
ostrel_test(public_key_test SOURCES public_key_test.cpp DEPS ostrel_ssh_keys)
