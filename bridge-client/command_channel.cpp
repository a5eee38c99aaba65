#include "bridge-client/command_channel.h"

#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "log/log.h"

namespace ostrel::bridge {

using namespace asio::experimental::awaitable_operators;

CommandChannel::CommandChannel(asio::any_io_executor executor, std::shared_ptr<ssh::Client> client,
                               std::shared_ptr<AllowListFile> allowList, std::shared_ptr<bridgeConnManager> manager)
    : executor_(executor),
      client_(std::move(client)),
      allowList_(std::move(allowList)),
      bcmgr(std::move(manager)),
      plumb_(executor),
      unplumb_(executor) {}

void CommandChannel::start(std::shared_ptr<ssh::Channel> session, Shutdown shutdown, task::WaitGroup& processors) {
  // Every task holds the channel: the reader may outlive the session that started it.
  auto self = shared_from_this();
  processors.add(1);
  asio::co_spawn(executor_, [self, shutdown, &processors] { return self->plumbProcessorLoop(shutdown, processors); },
                 asio::detached);
  processors.add(1);
  asio::co_spawn(executor_, [self, shutdown, &processors] { return self->unplumbProcessorLoop(shutdown, processors); },
                 asio::detached);
  auto reader = std::make_shared<LineReader>(std::move(session), commandReaderBufferSize);
  asio::co_spawn(executor_, [self, reader, shutdown] { return self->readCommandLoop(reader, shutdown); },
                 asio::detached);
}

asio::awaitable<void> CommandChannel::readCommandLoop(std::shared_ptr<LineReader> reader, Shutdown shutdown) {
  auto withFields = log::with_field("context", "session-command-reader");
  for (;;) {
    auto [line, err] = co_await reader->readLine();
    if (err) {
      if (err.is_eof()) {
        withFields.info("exiting command processor (EOF)");
      } else {
        withFields.with_error(err).error("exiting command loop; error reading command");
      }
      break;
    }

    task::Queue<command>* queue = nullptr;
    std::optional<command> parsed;
    if (regexpPlumb(line)) {
      queue = &plumb_;
      parsed = parsePlumb(line);
    } else if (regexpUnplumb(line)) {
      queue = &unplumb_;
      parsed = parseUnplumb(line);
    }
    if (!parsed) {
      // Also a command word without the fields it needs: nothing to carry out.
      withFields.with_field("command", line).info("unexpected command");
      continue;
    }
    // The hand-over gives way to the shutdown signal, so the reader never
    // waits for a processor that has already ended.
    auto handedOver = co_await (queue->async_send(std::move(*parsed)) || shutdown->wait());
    if (handedOver.index() == 1) break;
  }
  shutdown->Close();
}

asio::awaitable<void> CommandChannel::plumbProcessorLoop(Shutdown shutdown, task::WaitGroup& processors) {
  for (;;) {
    auto next = co_await (plumb_.async_receive() || shutdown->wait());
    if (next.index() == 1) break;
    auto req = std::get<0>(std::move(next));
    if (!req) break;
    auto entry = log::with_fields({{"context", "session-create-query-connection-listener"},
                                   {"command", req->command},
                                   {"upstream", req->upstream},
                                   {"downstream", req->downstream}});
    entry.info("processing create command");
    if (!allowList_->admits(req->downstream)) {
      // The relay is not told: to it this looks like any other listener that failed.
      entry.error("data source not allowed");
      continue;
    }
    auto [ln, err] = co_await client_->listen("tcp", req->upstream);
    if (err) {
      entry.with_error(err).error("failed to create query connection listener");
      continue;
    }
    bcmgr->NewConnHandler(ln, req->upstream, req->downstream);
    entry.info("created query connection handler");
  }
  log::with_field("context", "session-create-query-connection-listener").info("exiting plumb processor");
  shutdown->Close();
  processors.done();
}

asio::awaitable<void> CommandChannel::unplumbProcessorLoop(Shutdown shutdown, task::WaitGroup& processors) {
  auto withFields = log::with_field("context", "session-remove-query-connection-listener");
  for (;;) {
    auto next = co_await (unplumb_.async_receive() || shutdown->wait());
    if (next.index() == 1) break;
    auto req = std::get<0>(std::move(next));
    if (!req) break;
    withFields.with_fields({{"command", req->command}, {"upstream", req->upstream}}).info("processing remove command");
    co_await bcmgr->CloseUpstream(req->upstream);
    withFields.info("removed query connection handler");
  }
  withFields.info("exiting unplumb processor");
  shutdown->Close();
  processors.done();
}

}  // namespace ostrel::bridge
