// The session monitor: opens the session channel on a relay link, runs the
// keepalive sender and the command channel on it until any of them ends, then
// winds them down within the force-restart timeout.
#pragma once

#include <chrono>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "bridge-client/allowlist/allow_list_file.h"
#include "bridge-client/backoff.h"
#include "bridge-client/dependencies.h"
#include "bridge-client/manager.h"
#include "ssh/dial.h"
#include "task/shutdown.h"
#include "task/wait_group.h"

namespace ostrel::bridge {

inline constexpr std::chrono::seconds keepaliveInterval{5};

// How a session ended.
enum class SessionEnd {
  Reconnect,     // the supervisor closes the listeners and connects again
  ForceRestart,  // the tasks did not wind down in time: the process must restart
};

class SessionMonitor {
 public:
  // Uses the dependencies' sleep, environment and events; the monitor must
  // outlive the tasks of its sessions.
  SessionMonitor(asio::any_io_executor executor, const BridgeDependencies& dependencies,
                 std::shared_ptr<AllowListFile> allowList, std::shared_ptr<bridgeConnManager> manager);

  // Runs one session on `client` to its end. A session the relay refuses
  // ends at once, after a pause that grows while refusals follow each other.
  asio::awaitable<SessionEnd> monitorLoop(std::shared_ptr<ssh::Client> client);

 private:
  using Shutdown = std::shared_ptr<task::ShutdownChannel>;

  asio::awaitable<void> keepaliveLoop(std::shared_ptr<ssh::Channel> session, Shutdown shutdown);

  asio::any_io_executor executor_;
  Sleep sleep_;
  Environment environment_;
  std::shared_ptr<AgentEvents> events_;
  std::shared_ptr<AllowListFile> allowList_;
  std::shared_ptr<bridgeConnManager> bcmgr;
  // The keepalive sender and the command processors of the current session.
  task::WaitGroup wg;
  // Sessions that could not be opened in a row pause like failed connections.
  RetryBackoff sessionOpenBackoff_;
};

}  // namespace ostrel::bridge
