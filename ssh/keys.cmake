# Wire types, host keys and certificates.
ostrel_library(ostrel_ssh_wire SOURCES wire.cpp DEPS ostrel_base)
ostrel_test(wire_test SOURCES wire_test.cpp DEPS ostrel_ssh_wire)
