// Counts running tasks; wait() completes once the count is back to zero.
// For tasks on one single-threaded executor.
#pragma once

#include <cstddef>

#include <asio/awaitable.hpp>

#include "task/signal.h"

namespace ostrel::task {

class WaitGroup {
 public:
  WaitGroup() = default;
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
  // Notified when the count reaches zero.
  Signal zero_;
};

}  // namespace ostrel::task
