// Waiting on a Signal from a coroutine on the signal's strand.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/error.h"
#include "task/signal.h"

namespace ostrel::task {

// Suspends until the next notify() of `signal`. Returns an error when the
// waiting task itself was cancelled (for example by losing an `a || b`
// race), else empty.
inline asio::awaitable<Error> wait_for(Signal& signal) {
  // A timer that never expires, cancelled by the notify: the event loop's own
  // way to park a coroutine until someone else resumes it.
  // It leaves the signal on every path, a coroutine destroyed while
  // suspended included.
  struct TimerWaiter final : Signal::Waiter {
    TimerWaiter(const asio::any_io_executor& ex, Signal& s) : timer(ex, asio::steady_timer::time_point::max()), signal(s) {
      signal.attach(*this);
    }
    ~TimerWaiter() { signal.detach(*this); }
    void wake() override { timer.cancel(); }
    asio::steady_timer timer;
    Signal& signal;
  };
  TimerWaiter waiter(co_await asio::this_coro::executor, signal);
  co_await waiter.timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return Error("operation cancelled");
  co_return Error();
}

}  // namespace ostrel::task
