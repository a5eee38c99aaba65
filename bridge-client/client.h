// BridgeClient: the agent's central object. Run() supervises the link to a
// relay server for the life of the process: connect with backoff, run one
// session, close the listeners, connect again.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "bridge-client/agent_metrics.h"
#include "bridge-client/allow_list_file.h"
#include "bridge-client/backoff.h"
#include "bridge-client/commands.h"
#include "bridge-client/dependencies.h"
#include "bridge-client/line_reader.h"
#include "bridge-client/manager.h"
#include "bridge-client/settings.h"
#include "task/queue.h"
#include "task/shutdown.h"
#include "task/wait_group.h"
#include "ssh/dial.h"
#include "ssh/transport/client_config.h"

namespace ostrel::bridge {

inline constexpr std::chrono::seconds keepaliveInterval{5};
// Unacknowledged bytes older than this fail the relay connection, so that a
// relay that vanished without a reset is noticed by the next keepalive.
inline constexpr std::chrono::seconds relayUserTimeout{25};
inline constexpr std::size_t commandReaderBufferSize = 4096;

// The two unbuffered queues between the command reader and the processors.
struct commandRoutes {
  explicit commandRoutes(asio::any_io_executor executor) : plumb(executor), unplumb(executor) {}
  task::Queue<command> plumb;
  task::Queue<command> unplumb;
};

class BridgeClient {
 public:
  // `metrics` is null unless monitoring is on.
  BridgeClient(asio::any_io_executor executor, const BridgeConfig& config, BridgeDependencies dependencies,
               std::shared_ptr<AgentMetrics> metrics = nullptr);

  // Runs until the agent asks for the process to end (test mode, watchdogs,
  // no server to connect to) through the dependencies' exit, then returns.
  asio::awaitable<void> Run();

  const BridgeConfig& Config;

 private:
  using Shutdown = std::shared_ptr<task::ShutdownChannel>;

  asio::awaitable<void> monitorLoop();
  asio::awaitable<void> keepaliveLoop(std::shared_ptr<ssh::Channel> session, Shutdown shutdown);
  asio::awaitable<void> readCommandLoop(std::shared_ptr<commandRoutes> routes, std::shared_ptr<LineReader> reader,
                                        Shutdown shutdown);
  asio::awaitable<void> plumbProcessorLoop(std::shared_ptr<commandRoutes> routes, Shutdown shutdown);
  asio::awaitable<void> unplumbProcessorLoop(std::shared_ptr<commandRoutes> routes, Shutdown shutdown);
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
  task::WaitGroup wg;
  ssh::ClientConfig sshConfig_;
  // Sessions that could not be opened in a row pause like failed connections.
  RetryBackoff sessionOpenBackoff_;
  std::shared_ptr<AgentMetrics> metrics_;
};

std::unique_ptr<BridgeClient> NewBridgeClient(asio::any_io_executor executor, const BridgeConfig& config,
                                              BridgeDependencies dependencies,
                                              std::shared_ptr<AgentMetrics> metrics = nullptr);

}  // namespace ostrel::bridge
