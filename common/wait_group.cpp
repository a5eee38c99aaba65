#include "common/wait_group.h"

#include <cstdlib>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace ostrel::common {

WaitGroup::WaitGroup(asio::any_io_executor executor) : zero_(std::move(executor)) {
  zero_.expires_at(asio::steady_timer::time_point::max());
}

void WaitGroup::done() {
  if (count_ == 0) {
    std::abort();
  }
  if (--count_ == 0) {
    zero_.cancel();
  }
}

asio::awaitable<void> WaitGroup::wait() {
  while (count_ > 0) {
    (void)co_await zero_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // Woken either by done() or by our own cancellation; only the latter
    // leaves the cancellation state set.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return;
    }
  }
}

}  // namespace ostrel::common
