# The agent: supervisor, session, commands, forwarding manager.
if(NOT OSTREL_FUZZ)
  ostrel_library(ostrel_bridge_client
    SOURCES version.cpp os_linux.cpp force_restart.cpp commands.cpp line_reader.cpp watchdog.cpp
            manager.cpp client.cpp session.cpp command_channel.cpp allow_list_file.cpp
            relay_proxy.cpp
    DEPS ostrel_bridge_allow_list ostrel_ssh ostrel_bridge_hostkey ostrel_proxy ostrel_common ostrel_log ostrel_asio)
  target_compile_definitions(ostrel_bridge_client PRIVATE
    OSTREL_CLIENT_VERSION="${OSTREL_CLIENT_VERSION}"
    OSTREL_COMMIT_HASH="${OSTREL_COMMIT_HASH}"
    OSTREL_BUILD_DATE="${OSTREL_BUILD_DATE}"
    OSTREL_SERVICE_DOMAIN="${OSTREL_SERVICE_DOMAIN}")
  ostrel_test(bridge_client_test
    SOURCES bridge_client_test.cpp allow_list_file_test.cpp
    DEPS ostrel_bridge_client)
endif()
