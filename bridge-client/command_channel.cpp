// The command reader and the two command processors.
#include <asio/experimental/awaitable_operators.hpp>

#include "bridge-client/client.h"

namespace ostrel::bridge {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> BridgeClient::readCommandLoop(std::shared_ptr<commandRoutes> routes,
                                                    std::shared_ptr<LineReader> reader, Shutdown shutdown) {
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
      queue = &routes->plumb;
      parsed = parsePlumb(line);
    } else if (regexpUnplumb(line)) {
      queue = &routes->unplumb;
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

asio::awaitable<void> BridgeClient::plumbProcessorLoop(std::shared_ptr<commandRoutes> routes, Shutdown shutdown) {
  for (;;) {
    auto next = co_await (routes->plumb.async_receive() || shutdown->wait());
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
    auto [ln, err] = co_await client->listen("tcp", req->upstream);
    if (err) {
      entry.with_error(err).error("failed to create query connection listener");
      continue;
    }
    bcmgr->NewConnHandler(ln, req->upstream, req->downstream);
    entry.info("created query connection handler");
  }
  log::with_field("context", "session-create-query-connection-listener").info("exiting plumb processor");
  shutdown->Close();
  wg.done();
}

asio::awaitable<void> BridgeClient::unplumbProcessorLoop(std::shared_ptr<commandRoutes> routes, Shutdown shutdown) {
  auto withFields = log::with_field("context", "session-remove-query-connection-listener");
  for (;;) {
    auto next = co_await (routes->unplumb.async_receive() || shutdown->wait());
    if (next.index() == 1) break;
    auto req = std::get<0>(std::move(next));
    if (!req) break;
    withFields.with_fields({{"command", req->command}, {"upstream", req->upstream}}).info("processing remove command");
    co_await bcmgr->CloseUpstream(req->upstream);
    withFields.info("removed query connection handler");
  }
  withFields.info("exiting unplumb processor");
  shutdown->Close();
  wg.done();
}

}  // namespace ostrel::bridge
