# The transport: identification exchange, binary packets, key exchange,
# rekeying, password login, and the dial that runs them over TCP.
#   ostrel_ssh_transport_core  the sans-IO protocol core (no Asio; fuzzed)
#   ostrel_ssh_transport       the socket, timers and task layer over it
ostrel_library(ostrel_ssh_transport_core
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
  DEPS ostrel_ssh_wire ostrel_ssh_cipher ostrel_ssh_keys OpenSSL::Crypto)
# The host key check's type alone, for checks built and fuzzed without the
# transport's coroutines.
add_library(ostrel_ssh_host_key_check INTERFACE)
ostrel_own_headers(ostrel_ssh_host_key_check INTERFACE)
target_link_libraries(ostrel_ssh_host_key_check INTERFACE ostrel_ssh_keys ostrel_asio)

ostrel_library(ostrel_ssh_transport
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/transport_net.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transport_connection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transport_dial.cpp
  DEPS ostrel_ssh_transport_core ostrel_ssh_host_key_check ostrel_common ostrel_log ostrel_asio)

ostrel_test(transport_dial_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/transport_dial_test.cpp
  DEPS ostrel_ssh_transport)

ostrel_test(transport_interop_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/transport_interop_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/transport_test_peer.cpp
  DEPS ostrel_ssh_transport nlohmann_json::nlohmann_json)

ostrel_test(transport_hostile_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/transport_hostile_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/transport_test_peer.cpp
  DEPS ostrel_ssh_transport nlohmann_json::nlohmann_json)

foreach(target packet kexinit kexreply handshake)
  ostrel_fuzz_target(transport_fuzz_${target}
    SOURCE ${CMAKE_CURRENT_LIST_DIR}/tests/transport_fuzz_${target}.cpp
    CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus/${target}
    DEPS ostrel_ssh_transport_core)
endforeach()

if(NOT OSTREL_FUZZ)
  add_executable(transport_capture_tool ${CMAKE_CURRENT_LIST_DIR}/tests/transport_capture_tool.cpp)
  target_link_libraries(transport_capture_tool PRIVATE ostrel_ssh_transport_core)
endif()

ostrel_test(transport_core_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/transport_core_test.cpp
  DEPS ostrel_ssh_transport_core)
if(NOT OSTREL_FUZZ)
  target_compile_definitions(transport_core_test PRIVATE OSTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()

ostrel_test(transport_unit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/transport_version_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/transport_packet_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/transport_kexinit_test.cpp
  DEPS ostrel_ssh_transport_core)
