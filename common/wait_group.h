// Counts running tasks; wait() completes once the count is back to zero.
// For tasks on one single-threaded executor.
#pragma once

#include <cstddef>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace ostrel::common {

class WaitGroup {
 public:
  explicit WaitGroup(asio::any_io_executor executor);

  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void add(std::size_t n = 1) { count_ += n; }

  // One task has ended. More done() calls than add() is a programming error
  // and aborts the process.
  void done();

  std::size_t count() const { return count_; }

  // Completes when the count is zero: at once if it already is. Any number of
  // tasks may wait; a cancelled wait returns early.
  asio::awaitable<void> wait();

 private:
  std::size_t count_ = 0;
  // Never expires; waiters sleep on it and done() wakes them all by cancelling it.
  asio::steady_timer zero_;
};

}  // namespace ostrel::common
