// An unbuffered hand-over queue for tasks on one executor: a send completes
// only once a receiver has taken the value, so the sender knows it was taken.
//
// Both operations are awaitables that can sit on one side of `||`:
//   co_await (queue.async_send(cmd) || shutdown.wait())
// loses the value when the other side wins, and no receiver ever sees it.
#pragma once

#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/use_awaitable.hpp>

#include "base/error.h"

namespace ostrel::task {

template <typename T>
class Queue {
 public:
  explicit Queue(asio::any_io_executor executor) : ch_(std::move(executor), 0) {}

  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits until a receiver takes `value`. Fails when the queue is closed or
  // the wait is cancelled; the value is then dropped.
  asio::awaitable<Error> async_send(T value) {
    auto [ec] = co_await ch_.async_send(asio::error_code{}, std::move(value),
                                        asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return Error("queue: " + ec.message());
    }
    co_return Error{};
  }

  // The next value, or nothing once the queue is closed or the wait is
  // cancelled.
  asio::awaitable<std::optional<T>> async_receive() {
    auto [ec, value] = co_await ch_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return std::nullopt;
    }
    co_return std::optional<T>(std::move(value));
  }

  // Wakes every waiting sender and receiver with failure; later operations
  // fail at once.
  void close() { ch_.close(); }

 private:
  asio::experimental::channel<void(asio::error_code, T)> ch_;
};

}  // namespace ostrel::task
