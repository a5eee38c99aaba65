// The command channel of one session: a reader that takes the relay's PLUMB
// and UNPLUMB lines off the session channel, and two processors that carry
// them out, one for each command, so that a slow listen never holds up a
// removal. They hand commands over through unbuffered queues and all end on
// the session's shutdown signal.
#pragma once

#include <cstddef>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "bridge-client/allowlist/allow_list_file.h"
#include "bridge-client/commands.h"
#include "bridge-client/line_reader.h"
#include "bridge-client/manager.h"
#include "ssh/dial.h"
#include "task/queue.h"
#include "task/shutdown.h"
#include "task/wait_group.h"

namespace ostrel::bridge {

inline constexpr std::size_t commandReaderBufferSize = 4096;

class CommandChannel : public std::enable_shared_from_this<CommandChannel> {
 public:
  using Shutdown = std::shared_ptr<task::ShutdownChannel>;

  // Listens on `client` for PLUMB, after asking `allowList`; hands listeners
  // to `manager`, which also closes them on UNPLUMB.
  CommandChannel(asio::any_io_executor executor, std::shared_ptr<ssh::Client> client,
                 std::shared_ptr<AllowListFile> allowList, std::shared_ptr<bridgeConnManager> manager);

  // Starts the processors and the reader on `session`; returns at once. Each
  // task closes `shutdown` when it ends. The processors are counted in
  // `processors`, which must outlive them; the reader ends with the session's
  // stream and is not waited for.
  void start(std::shared_ptr<ssh::Channel> session, Shutdown shutdown, task::WaitGroup& processors);

 private:
  asio::awaitable<void> readCommandLoop(std::shared_ptr<LineReader> reader, Shutdown shutdown);
  asio::awaitable<void> plumbProcessorLoop(Shutdown shutdown, task::WaitGroup& processors);
  asio::awaitable<void> unplumbProcessorLoop(Shutdown shutdown, task::WaitGroup& processors);

  asio::any_io_executor executor_;
  std::shared_ptr<ssh::Client> client_;
  std::shared_ptr<AllowListFile> allowList_;
  std::shared_ptr<bridgeConnManager> bcmgr;
  task::Queue<command> plumb_;
  task::Queue<command> unplumb_;
};

}  // namespace ostrel::bridge
