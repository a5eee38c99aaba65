# The agent: supervisor, session, commands, forwarding manager.
if(NOT OSTREL_FUZZ)
  # Readiness, status and watchdog pings for a service manager (libsystemd).
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
  ostrel_library(ostrel_service_notify SOURCES service_notify.cpp DEPS PkgConfig::LIBSYSTEMD ostrel_asio)
  ostrel_test(service_notify_test SOURCES service_notify_test.cpp DEPS ostrel_service_notify)

  ostrel_library(ostrel_bridge_client
    SOURCES version.cpp os_linux.cpp force_restart.cpp commands.cpp line_reader.cpp watchdog.cpp
            manager.cpp client.cpp session.cpp command_channel.cpp agent_metrics.cpp metrics_endpoint.cpp
            allow_list_file.cpp relay_proxy.cpp
    DEPS ostrel_bridge_allow_list ostrel_ssh ostrel_bridge_hostkey ostrel_proxy ostrel_metrics ostrel_net
         ostrel_log ostrel_asio ostrel_service_notify)
  target_compile_definitions(ostrel_bridge_client PRIVATE
    OSTREL_CLIENT_VERSION="${OSTREL_CLIENT_VERSION}"
    OSTREL_COMMIT_HASH="${OSTREL_COMMIT_HASH}"
    OSTREL_BUILD_DATE="${OSTREL_BUILD_DATE}"
    OSTREL_SERVICE_DOMAIN="${OSTREL_SERVICE_DOMAIN}")
  ostrel_test(bridge_client_test
    SOURCES bridge_client_test.cpp agent_metrics_test.cpp allow_list_file_test.cpp
    DEPS ostrel_bridge_client)
  # The supervisor, session and commands in-process, over the connection
  # layer's in-memory link.
  ostrel_test(bridge_client_inprocess_test
    SOURCES client_supervisor_test.cpp client_session_test.cpp
    DEPS ostrel_bridge_client ostrel_ssh_connection_testing)
  # Its own binary: it answers the process's clock reads with a wall clock the tests step.
  ostrel_test(wall_clock_test
    SOURCES wall_clock_test.cpp
    DEPS ostrel_bridge_client)
endif()
