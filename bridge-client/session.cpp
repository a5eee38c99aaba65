/*
 * Runs one session on a relay link. monitorLoop opens the channel, starts the keepalive task and
 * the command channel, and sleeps until one of them closes the shared shutdown channel. It then
 * closes the session and waits for the counted tasks within a time limit; the result tells the
 * caller whether to reconnect or to restart the process.
 */
#include "bridge-client/session.h"

#include <algorithm>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "bridge-client/command_channel.h"
#include "bridge-client/platform/force_restart.h"
#include "bridge-client/platform/watchdog.h"
#include "bridge-client/version.h"
#include "log/log.h"

namespace ostrel::bridge {

using namespace asio::experimental::awaitable_operators;

SessionMonitor::SessionMonitor(asio::any_io_executor executor, const BridgeDependencies& dependencies,
                               std::shared_ptr<AllowListFile> allowList, std::shared_ptr<bridgeConnManager> manager)
    : executor_(executor),
      sleep_(dependencies.sleep),
      environment_(dependencies.environment),
      events_(dependencies.events),
      allowList_(std::move(allowList)),
      bcmgr(std::move(manager)) {}

asio::awaitable<SessionEnd> SessionMonitor::monitorLoop(std::shared_ptr<ssh::Client> client) {
  auto withFields = log::with_field("context", "session-monitor");

  auto [session, openErr] = co_await client->open_session();
  if (openErr) {
    // A server that keeps refusing sessions is not hammered: the pause grows
    // like the connect backoff until a session opens again.
    double pause = sessionOpenBackoff_.next();
    withFields.with_error(openErr).with_field("pause_seconds", pause).error("unable to open session");
    events_->sessionRefused(pause);
    // The pause is served inside this call, so the caller cannot reconnect before it is over.
    // Fractions survive the conversion: 2.5 seconds become 2500 ms.
    auto pausing = sleep_(executor_, std::chrono::milliseconds(static_cast<long long>(pause * 1000)));
    co_await std::move(pausing);
    co_return SessionEnd::Reconnect;
  }
  // Reset only once a session opens; the backoff is a member, so refusals add up across calls.
  sessionOpenBackoff_.reset();
  events_->sessionStarted();

  auto shutdown = task::NewShutdownChannel(executor_);
  // Counted before the task is spawned, so the wait group cannot read zero while the task has yet
  // to run. The matching done() ends keepaliveLoop.
  wg.add(1);
  asio::co_spawn(executor_, keepaliveLoop(session, shutdown), asio::detached);
  std::make_shared<CommandChannel>(executor_, client, allowList_, bcmgr)->start(session, shutdown, wg);

  co_await shutdown->wait();
  withFields.info("Closing client connection.");
  events_->sessionEnded();

  withFields.info("cleaning up...");
  // Close is called repeatedly in one session, here and in the keepalive loop, so it has to
  // tolerate being called again.
  shutdown->Close();
  // The values are parameters, so the coroutine's frame holds them. The wait group is a reference
  // into the monitor, and after a timeout this task may still be using it.
  auto cleanup = [](std::shared_ptr<ssh::Channel> session, log::Entry withFields,
                    task::WaitGroup& wg) -> asio::awaitable<void> {
    session->close();
    withFields.info("Session closed");
    co_await wg.wait();
  };
  auto timeout = getForceRestartTimeout(environment_);
  if (!co_await completesWithin(executor_, cleanup(session, withFields, wg), timeout, sleep_)) {
    withFields.with_field("timeout_seconds", static_cast<double>(timeout.count()))
        .warn("cleanup timed out, force exiting(1) monitorLoop to restart");
    // Nothing exits here: the caller has to act on the result, while tasks of this session may
    // still be running.
    co_return SessionEnd::ForceRestart;
  }
  withFields.info("cleanup complete");
  session->close();
  co_return SessionEnd::Reconnect;
}

asio::awaitable<void> SessionMonitor::keepaliveLoop(std::shared_ptr<ssh::Channel> session, Shutdown shutdown) {
  const std::string requestType = std::string("keepalive@") + ServiceDomain;
  // The ticks keep a fixed schedule on the steady clock; the wait itself is
  // the injected sleep, so a test turns the ticks without waiting for them.
  auto nextTick = std::chrono::steady_clock::now() + keepaliveInterval;
  auto withFields = log::with_field("context", "session-keepalive-sender");

  for (;;) {
    // Rounded up so the sleep never ends before the tick: 4999.2 ms left become 5000. A tick
    // already past gives a negative value, which the next line raises to zero.
    auto untilTick = std::chrono::ceil<std::chrono::milliseconds>(nextTick - std::chrono::steady_clock::now());
    auto ticking = sleep_(executor_, std::max(untilTick, std::chrono::milliseconds::zero()));
    auto woke = co_await (shutdown->wait() || std::move(ticking));
    // Index 0 is the shutdown wait, and the pending sleep has been cancelled by then.
    if (woke.index() == 0) break;
    // No reply is requested, so an error means the request could not be sent, not that the relay
    // failed to answer.
    auto err = co_await session->send_request(requestType, /*want_reply=*/false, {});
    if (err) {
      log::with_error(err).error("keepalive failed, recycling connection");
      events_->keepaliveFailed();
      // Wakes monitorLoop; this loop itself leaves at its next wait.
      shutdown->Close();
    }
    // Ticks missed during a slow send are not queued up: at most one is due at once.
    nextTick += keepaliveInterval;
    auto now = std::chrono::steady_clock::now();
    // With a tick due at 5 s and a send that lasts until 17 s, the next tick would be 10 s. It
    // moves to 17 s, so one keepalive goes out at once and the following one is due at 22 s.
    if (nextTick < now) nextTick = now;
  }

  withFields.info("exiting keepalive loop");
  shutdown->Close();
  // Last step of the task, since the cleanup in monitorLoop may finish as soon as the count
  // reaches zero.
  wg.done();
}

}  // namespace ostrel::bridge
