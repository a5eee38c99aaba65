// The session monitor and the keepalive sender.
#include <algorithm>
#include <chrono>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "bridge-client/client.h"
#include "bridge-client/force_restart.h"
#include "bridge-client/service_notify.h"
#include "bridge-client/version.h"
#include "bridge-client/watchdog.h"

namespace ostrel::bridge {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> BridgeClient::monitorLoop() {
  auto withFields = log::with_field("context", "session-monitor");

  auto [session, openErr] = co_await client->open_session();
  if (openErr) {
    if (metrics_) metrics_->sessionRefused();
    // A server that keeps refusing sessions is not hammered: the pause grows
    // like the connect backoff until a session opens again.
    double pause = sessionOpenBackoff_.next();
    withFields.with_error(openErr).with_field("pause_seconds", pause).error("unable to open session");
    notifyServiceStatusf("unable to open session, retrying in %0.2fs", pause);
    co_await sleep(std::chrono::milliseconds(static_cast<long long>(pause * 1000)));
    co_return;
  }
  sessionOpenBackoff_.reset();
  if (metrics_) metrics_->sessionStarted();

  auto routes = std::make_shared<commandRoutes>(executor_);
  auto shutdown = task::NewShutdownChannel(executor_);

  wg.add(1);
  asio::co_spawn(executor_, keepaliveLoop(session, shutdown), asio::detached);
  wg.add(1);
  asio::co_spawn(executor_, plumbProcessorLoop(routes, shutdown), asio::detached);
  wg.add(1);
  asio::co_spawn(executor_, unplumbProcessorLoop(routes, shutdown), asio::detached);
  auto reader = std::make_shared<LineReader>(session, commandReaderBufferSize);
  asio::co_spawn(executor_, readCommandLoop(routes, reader, shutdown), asio::detached);

  co_await shutdown->wait();
  if (metrics_) metrics_->sessionEnded();
  withFields.info("Closing client connection.");
  notifyServiceStatus("session ended, reconnecting");

  withFields.info("cleaning up...");
  shutdown->Close();
  auto cleanup = [](std::shared_ptr<ssh::Channel> session, log::Entry withFields,
                    task::WaitGroup& wg) -> asio::awaitable<void> {
    session->close();
    withFields.info("Session closed");
    co_await wg.wait();
  };
  auto timeout = getForceRestartTimeout(deps_.environment);
  if (!co_await completesWithin(executor_, cleanup(session, withFields, wg), timeout, deps_.sleep)) {
    withFields.with_field("timeout_seconds", static_cast<double>(timeout.count()))
        .warn("cleanup timed out, force exiting(1) monitorLoop to restart");
    exitWith(ExitForceRestart);
    co_return;
  }
  withFields.info("cleanup complete");
  session->close();
}

asio::awaitable<void> BridgeClient::keepaliveLoop(std::shared_ptr<ssh::Channel> session, Shutdown shutdown) {
  const std::string requestType = std::string("keepalive@") + ServiceDomain;
  // The ticks keep a fixed schedule on the steady clock; the wait itself is
  // the injected sleep, so a test turns the ticks without waiting for them.
  auto nextTick = std::chrono::steady_clock::now() + keepaliveInterval;
  auto withFields = log::with_field("context", "session-keepalive-sender");

  for (;;) {
    auto untilTick = std::chrono::ceil<std::chrono::milliseconds>(nextTick - std::chrono::steady_clock::now());
    auto ticking = deps_.sleep(executor_, std::max(untilTick, std::chrono::milliseconds::zero()));
    auto woke = co_await (shutdown->wait() || std::move(ticking));
    if (woke.index() == 0) break;
    auto err = co_await session->send_request(requestType, /*want_reply=*/false, {});
    if (err) {
      log::with_error(err).error("keepalive failed, recycling connection");
      if (metrics_) metrics_->keepaliveFailed();
      shutdown->Close();
    }
    // Ticks missed during a slow send are not queued up: at most one is due at once.
    nextTick += keepaliveInterval;
    auto now = std::chrono::steady_clock::now();
    if (nextTick < now) nextTick = now;
  }

  withFields.info("exiting keepalive loop");
  shutdown->Close();
  wg.done();
}

}  // namespace ostrel::bridge
