// BridgeClient: the agent's central object. Run() supervises the link to a
// relay server for the life of the process: connect with backoff, run one
// session (session.h), close the listeners, connect again.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "bridge-client/allowlist/allow_list_file.h"
#include "bridge-client/dependencies.h"
#include "bridge-client/manager.h"
#include "bridge-client/session.h"
#include "bridge-client/settings.h"
#include "ssh/dial.h"
#include "ssh/transport/client_config.h"

namespace ostrel::bridge {

// Unacknowledged bytes older than this fail the relay connection, so that a
// relay that vanished without a reset is noticed by the next keepalive.
inline constexpr std::chrono::seconds relayUserTimeout{25};

class BridgeClient {
 public:
  BridgeClient(asio::any_io_executor executor, const BridgeConfig& config, BridgeDependencies dependencies);

  // Runs until the agent asks for the process to end (test mode, watchdogs,
  // no server to connect to) through the dependencies' exit, then returns.
  asio::awaitable<void> Run();

  const BridgeConfig& Config;

 private:
  asio::awaitable<void> automaticRestart();
  asio::awaitable<std::shared_ptr<ssh::Client>> connectWithBackoff(log::Entry& withFields);
  asio::awaitable<void> sleep(std::chrono::milliseconds duration);
  void exitWith(int status);

  asio::any_io_executor executor_;
  BridgeDependencies deps_;
  // Set once an exit is asked for: every loop stops instead of going on.
  bool exiting_ = false;
  std::shared_ptr<ssh::Client> client;
  // The customer's list of data sources; consulted by the plumb processor
  // and by every data source dial.
  std::shared_ptr<AllowListFile> allowList_;
  std::shared_ptr<bridgeConnManager> bcmgr;
  // Runs each session on the current link.
  SessionMonitor sessions_;
  ssh::ClientConfig sshConfig_;
};

std::unique_ptr<BridgeClient> NewBridgeClient(asio::any_io_executor executor, const BridgeConfig& config,
                                              BridgeDependencies dependencies);

}  // namespace ostrel::bridge
