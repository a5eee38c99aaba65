// What the agent takes from the process around it. The program passes the
// real network, environment, clock, random source and exit, and the observers
// of what the agent does (processDependencies); a test passes in-memory ones
// and drives every task of the agent without a socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/error.h"
#include "bridge-client/events/agent_events.h"
#include "bridge-client/platform/environment.h"
#include "bridge-client/platform/watchdog.h"
#include "net/dial.h"
#include "ssh/dial.h"
#include "ssh/transport/client_config.h"
#include "task/stream.h"

namespace ostrel::bridge {

// Connects and authenticates to one relay server ("host:port").
using RelayDialer = std::function<asio::awaitable<std::pair<std::shared_ptr<ssh::Client>, Error>>(
    asio::any_io_executor executor, std::string address, ssh::ClientConfig config)>;

// Connects to one data source ("host:port").
using DataSourceDialer = std::function<asio::awaitable<std::pair<std::shared_ptr<task::Stream>, Error>>(
    asio::any_io_executor executor, std::string address, net::DialOptions options)>;

// Uniformly distributed bits: the choice among the relay servers.
using RandomSource = std::function<std::uint64_t()>;

// Asks for the process to end with `status`. The program's exits at once;
// the agent stops its work after asking, so another may return.
using ExitProcess = std::function<void(int status)>;

struct BridgeDependencies {
  RelayDialer dialRelay;
  DataSourceDialer dialDataSource;
  Environment environment;
  Sleep sleep;
  RandomSource random;
  ExitProcess exit;
  // Told what the agent does; nobody unless the program sets observers.
  std::shared_ptr<AgentEvents> events = noAgentEvents();
};

}  // namespace ostrel::bridge
