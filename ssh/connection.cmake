# The connection layer: channels, requests, remote port forwarding (over any
# Transport), and dial, which joins it to the real transport.
# The core: the connection protocol's state and rules, no I/O, no event loop.
ostrel_library(ostrel_ssh_connection_core
  SOURCES connection_core.cpp connection_dispatch.cpp connection_window.cpp connection_messages.cpp
          channel_buffer.cpp listener_address.cpp
  DEPS ostrel_ssh_wire ostrel_host_port)

# The tasks that drive the core over a Transport, and the handles callers hold.
ostrel_library(ostrel_ssh_connection
  SOURCES connection.cpp channel.cpp listener.cpp
  DEPS ostrel_ssh_connection_core ostrel_asio)

ostrel_library(ostrel_ssh SOURCES dial.cpp DEPS ostrel_ssh_connection ostrel_ssh_transport ostrel_log)

ostrel_test(connection_test
  SOURCES tests/connection_fake_transport.cpp tests/connection_test_support.cpp
          tests/connection_channel_test.cpp tests/connection_forward_test.cpp tests/connection_hostile_test.cpp
          tests/connection_window_test.cpp tests/connection_core_test.cpp tests/connection_script.cpp
  DEPS ostrel_ssh_connection)
# g++ 12 pairs an inlined coroutine frame's ::operator new with the frame's own
# operator delete and reports a mismatch that is not there (long test
# coroutines trigger it at random); the sanitizer build checks the real pairing.
if(NOT OSTREL_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(connection_test PRIVATE -Wno-mismatched-new-delete)
endif()

# The interop tests' client (tests/e2e/test_ssh_connection.py).
if(NOT OSTREL_FUZZ)
  add_executable(connection_probe tests/connection_probe.cpp)
  target_link_libraries(connection_probe PRIVATE ostrel_ssh nlohmann_json::nlohmann_json)
endif()

ostrel_fuzz_target(connection_fuzz
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/tests/connection_fuzz.cpp
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz_corpus/connection
  DEPS ostrel_ssh_connection_core)
target_sources(connection_fuzz PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests/connection_script.cpp)
