# The agent: supervisor, session, commands, forwarding manager.
if(NOT OSTREL_FUZZ)
  ostrel_library(ostrel_bridge_client
    SOURCES version.cpp commands.cpp line_reader.cpp manager.cpp client.cpp session.cpp command_channel.cpp
            relay_proxy.cpp
    DEPS ostrel_bridge_events ostrel_bridge_platform ostrel_bridge_allow_list_file ostrel_ssh ostrel_bridge_hostkey
         ostrel_proxy ostrel_net ostrel_log ostrel_asio)
  target_compile_definitions(ostrel_bridge_client PRIVATE
    OSTREL_CLIENT_VERSION="${OSTREL_CLIENT_VERSION}"
    OSTREL_COMMIT_HASH="${OSTREL_COMMIT_HASH}"
    OSTREL_BUILD_DATE="${OSTREL_BUILD_DATE}"
    OSTREL_SERVICE_DOMAIN="${OSTREL_SERVICE_DOMAIN}")
  ostrel_test(bridge_client_test SOURCES tests/bridge_client_test.cpp DEPS ostrel_bridge_client)
  # The supervisor, session and commands in-process, over the connection
  # layer's in-memory link.
  ostrel_test(bridge_client_inprocess_test
    SOURCES tests/client_supervisor_test.cpp tests/client_session_test.cpp
    DEPS ostrel_bridge_client ostrel_ssh_connection_testing)
endif()
