#include "bridge-client/manager.h"

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "io/proxy/proxy.h"

namespace ostrel::bridge {

bridgeConnManager::bridgeConnManager(asio::any_io_executor executor, std::shared_ptr<AllowListFile> allowList,
                                     DataSourceDialer dialDataSource, std::shared_ptr<AgentEvents> events)
    : executor_(executor),
      allowList_(std::move(allowList)),
      dialDataSource_(std::move(dialDataSource)),
      events_(std::move(events)) {}

void bridgeConnManager::NewConnHandler(std::shared_ptr<ssh::Listener> ln, std::string upstream,
                                       std::string downstream) {
  // Counted before the task starts, so a CloseAll that begins meanwhile waits for it.
  wg.add(1);
  asio::co_spawn(executor_,
                 newConnHandler(std::move(ln), std::move(upstream), std::move(downstream), sweeps_),
                 asio::detached);
}

asio::awaitable<void> bridgeConnManager::CloseUpstream(std::string upstream) {
  auto it = ListenersByUpstream.find(upstream);
  if (it == ListenersByUpstream.end()) co_return;
  auto ln = std::move(it->second);
  ListenersByUpstream.erase(it);
  (void)co_await ln->close();
}

asio::awaitable<void> bridgeConnManager::CloseAll() {
  ++sweeps_;
  log::with_field("open_query_conn_handlers", ListenersByUpstream.size()).info("closing all query connection handlers");
  auto listeners = std::exchange(ListenersByUpstream, {});
  for (auto& [upstream, ln] : listeners) {
    (void)co_await ln->close();
    log::with_field("upstream", upstream).info("closing query connection handler");
  }
  log::entry().debug("waiting for query connection handlers to shutdown");
  co_await wg.wait();
}

asio::awaitable<void> bridgeConnManager::newConnHandler(std::shared_ptr<ssh::Listener> ln, std::string upstream,
                                                        std::string downstream, std::uint64_t sweepsAtStart) {
  auto self = shared_from_this();
  if (sweeps_ == sweepsAtStart) {
    // The same PLUMB twice: the newer listener takes the entry, and the older
    // one is closed so that its handler ends instead of outliving the table.
    // Its cancellation is not waited for here: this listener serves meanwhile.
    if (auto replaced = std::exchange(ListenersByUpstream[upstream], ln)) {
      asio::co_spawn(
          executor_, [replaced]() -> asio::awaitable<void> { (void)co_await replaced->close(); }, asio::detached);
    }
  } else {
    // A sweep ran between NewConnHandler and this task: registering now would
    // leak the listener past CloseAll, so withdraw it and let accept end.
    (void)co_await ln->close();
  }

  auto entry = log::with_fields({{"context", "proxy-data-source"}, {"downstream", downstream}, {"upstream", upstream}});
  auto forward = events_->forwardAdded(upstream);
  // The SSH layer refuses what it has no room for; the refusal is ours to tell.
  ln->on_refused([entry, forward](std::string_view reason) {
    entry.with_error(Error(std::string(reason))).warn("query connection refused");
    forward->connectionRefused(reason);
  });
  for (;;) {
    entry.info("waiting for query connection");
    auto [accepted, acceptErr] = co_await ln->accept();
    if (acceptErr) {
      if (acceptErr.is_eof()) {
        entry.info("done waiting for query connections");
      } else {
        entry.with_error(acceptErr).error("unable to accept query connections");
      }
      break;
    }
    entry.info("accepted query connection");
    forward->connectionAccepted();
    entry.info("attempting to connect to data source");
    // Named, not temporaries inside the co_await: g++ 12 destroys such a
    // temporary twice.
    net::DialOptions options{dialTimeout, /*no_delay=*/true, allowList_->addressCheck(downstream), {}};
    auto dialing = dialDataSource_(executor_, downstream, std::move(options));
    auto [dataSource, dialErr] = co_await std::move(dialing);
    if (dialErr) {
      entry.with_error(dialErr).error("connection to data source failed");
      forward->dataSourceUnreachable(dialErr);
      accepted->close();
      break;
    }
    entry.info("connected to data source");
    asio::co_spawn(executor_,
                   proxyConnection(std::move(accepted), std::move(dataSource), entry, forward),
                   asio::detached);
    entry.info("u <-> d proxy active");
  }
  (void)co_await ln->close();
  // Connections the relay had already handed over still come out of accept
  // after the close; nobody will serve them, so end each one rather than
  // leave the service's client waiting until the listener's last handle goes.
  for (;;) {
    auto [waiting, err] = co_await ln->accept();
    if (err) break;
    waiting->close();
  }
  forward->removed();
  wg.done();
}

asio::awaitable<void> bridgeConnManager::proxyConnection(std::shared_ptr<ssh::Channel> accepted,
                                                         std::shared_ptr<task::Stream> dataSource, log::Entry entry,
                                                         std::shared_ptr<ForwardEvents> forward) {
  // Counted as they flow: observers read the tally until the close. Named,
  // not a temporary inside the co_await (see the dial options above).
  ForwardedBytes bytes;
  const proxy::LiveCounts live{&bytes.fromDataSource, &bytes.toDataSource};
  forward->connectionOpened(bytes);
  auto result = co_await proxy::Do(std::move(accepted), std::move(dataSource), live);
  forward->connectionClosed(bytes);
  if (result.Error2) {
    entry.with_error(result.Error2).errorf("u --> d copied %lld bytes", static_cast<long long>(result.BytesWritten2));
  } else {
    entry.infof("u --> d copied %lld bytes", static_cast<long long>(result.BytesWritten2));
  }
  if (result.Error1) {
    entry.with_error(result.Error1).errorf("u <-- d copied %lld bytes", static_cast<long long>(result.BytesWritten1));
  } else {
    entry.infof("u <-- d copied %lld bytes", static_cast<long long>(result.BytesWritten1));
  }
  entry.info("u <-> d proxy complete");
}

}  // namespace ostrel::bridge
