// A broadcast wake-up for tasks on one strand: waiters re-check their
// condition after every wake, so a notify with nobody waiting is harmless.
#pragma once

#include <chrono>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "base/error.h"

namespace ostrel::ssh {

class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& executor)
      : timer_(executor, asio::steady_timer::time_point::max()) {}

  // Returns an error when the waiting task itself was cancelled (for example
  // by losing an `a || b` race), else empty once notify() has been called.
  asio::awaitable<Error> wait() {
    co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return Error("ssh: operation cancelled");
    co_return Error();
  }

  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace ostrel::ssh
