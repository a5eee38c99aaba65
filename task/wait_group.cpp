#include "task/wait_group.h"

#include <cstdlib>

#include "task/wakeup.h"

namespace ostrel::task {

void WaitGroup::done() {
  if (count_ == 0) {
    std::abort();
  }
  if (--count_ == 0) {
    zero_.notify();
  }
}

asio::awaitable<void> WaitGroup::wait() {
  while (count_ > 0) {
    // An error here is our own cancellation: the wait ends early.
    const Error cancelled = co_await wait_for(zero_);
    if (cancelled) co_return;
  }
}

}  // namespace ostrel::task
