// A wake-up for tasks on one strand: wait() suspends until the next notify().
// Waiters re-check their condition after waking, so a notify with nobody
// waiting is never lost in effect.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace ostrel::ssh {

class TransportSignal {
 public:
  explicit TransportSignal(asio::any_io_executor executor)
      : timer_(executor, asio::steady_timer::time_point::max()) {}

  asio::awaitable<void> wait() {
    co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace ostrel::ssh
