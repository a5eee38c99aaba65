/*
 * Races a piece of work against a time limit. The work runs as its own task and closes a shutdown
 * channel when it finishes; the caller waits for that channel or the sleep, whichever ends first.
 */
#include "bridge-client/platform/watchdog.h"

#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "task/shutdown.h"

namespace ostrel::bridge {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<bool> completesWithin(asio::any_io_executor executor, asio::awaitable<void> work,
                                      std::chrono::seconds timeout, const Sleep& sleep) {
  // The work runs detached, so a timeout never cancels it half-way: the
  // process is about to exit then anyway.
  auto done = task::NewShutdownChannel(executor);
  asio::co_spawn(
      executor,
      [](asio::awaitable<void> work, std::shared_ptr<task::ShutdownChannel> done) -> asio::awaitable<void> {
        // The frame owns the work and a share of the channel, so a task that finishes after the
        // timeout still has a live channel to close.
        co_await std::move(work);
        done->Close();
      }(std::move(work), done),
      asio::detached);
  auto waiting = sleep(executor, timeout);
  // The loser of the race is cancelled, which touches only the waits. Index 0 is the channel, so
  // true means the work finished in time.
  auto winner = co_await (done->wait() || std::move(waiting));
  co_return winner.index() == 0;
}

asio::awaitable<void> steadySleep(asio::any_io_executor executor, std::chrono::milliseconds duration) {
  asio::steady_timer timer(executor, duration);
  // as_tuple turns a cancelled wait into a returned error code, so losing the race throws nothing
  // here.
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace ostrel::bridge
