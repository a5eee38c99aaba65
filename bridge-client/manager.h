// The forwarding manager: one handler task per remote listener, which joins
// every forwarded connection to its data source; a table of the listeners by
// relay address so that they can be closed one by one or all together.
//
// Everything runs on the agent's one event-loop thread, so the table needs no
// lock: each operation on it completes between two suspension points.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "bridge-client/allowlist/allow_list_file.h"
#include "bridge-client/dependencies.h"
#include "log/log.h"
#include "ssh/dial.h"
#include "task/wait_group.h"

namespace ostrel::bridge {

inline constexpr std::chrono::seconds dialTimeout{5};

class bridgeConnManager : public std::enable_shared_from_this<bridgeConnManager> {
 public:
  // Each forward, its connections and their bytes are reported to `events`.
  bridgeConnManager(asio::any_io_executor executor, std::shared_ptr<AllowListFile> allowList,
                    DataSourceDialer dialDataSource, std::shared_ptr<AgentEvents> events = noAgentEvents());

  // Takes over `ln`, registers it under `upstream` and serves its connections
  // in a task of its own; returns at once.
  void NewConnHandler(std::shared_ptr<ssh::Listener> ln, std::string upstream, std::string downstream);
  // Closes and forgets the listener registered under `upstream`, if any.
  asio::awaitable<void> CloseUpstream(std::string upstream);
  // Closes every listener in the table, then waits until every handler task has ended.
  asio::awaitable<void> CloseAll();

  std::size_t size() const { return ListenersByUpstream.size(); }

 private:
  asio::awaitable<void> newConnHandler(std::shared_ptr<ssh::Listener> ln, std::string upstream,
                                       std::string downstream, std::uint64_t sweepsAtStart);
  asio::awaitable<void> proxyConnection(std::shared_ptr<ssh::Channel> accepted,
                                        std::shared_ptr<task::Stream> dataSource, log::Entry entry,
                                        std::shared_ptr<ForwardEvents> forward);

  asio::any_io_executor executor_;
  std::map<std::string, std::shared_ptr<ssh::Listener>> ListenersByUpstream;
  task::WaitGroup wg;
  std::shared_ptr<AllowListFile> allowList_;
  DataSourceDialer dialDataSource_;
  // Counts CloseAll sweeps, so that a handler which registers after a sweep
  // that began once it was started closes its listener instead.
  std::uint64_t sweeps_ = 0;
  std::shared_ptr<AgentEvents> events_;
};

}  // namespace ostrel::bridge
