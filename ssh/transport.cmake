# The transport: identification exchange, binary packets, key exchange,
# rekeying, password login, and the dial that runs them over TCP.
ostrel_library(ostrel_ssh_transport
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/version_exchange.cpp
    ${CMAKE_CURRENT_LIST_DIR}/packet_codec.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kex_init.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kex_agreement.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kex_keys.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kex_reply.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kex_exchange.cpp
    ${CMAKE_CURRENT_LIST_DIR}/auth_password.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transport_random.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transport_core.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transport_net.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transport_connection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transport_dial.cpp
  DEPS ostrel_ssh_wire ostrel_ssh_cipher ostrel_ssh_keys ostrel_log ostrel_asio OpenSSL::Crypto)

ostrel_test(transport_interop_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/transport_interop_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/transport_test_peer.cpp
  DEPS ostrel_ssh_transport nlohmann_json::nlohmann_json)

ostrel_test(transport_hostile_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/transport_hostile_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/transport_test_peer.cpp
  DEPS ostrel_ssh_transport nlohmann_json::nlohmann_json)
