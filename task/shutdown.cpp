#include "task/shutdown.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace ostrel::task {

asio::awaitable<void> ShutdownChannel::wait() {
  // Ends with channel_closed once closed, or with operation_aborted when the
  // wait itself is cancelled; either way there is nothing more to do.
  (void)co_await Chan().async_receive(asio::experimental::as_tuple(asio::use_awaitable));
}

shutdownChannelImpl::shutdownChannelImpl(asio::any_io_executor executor)
    : mutex_(std::make_unique<std::mutex>()), ch_(std::move(executor), 0) {}

void shutdownChannelImpl::Close() {
  std::lock_guard<std::mutex> lock(*mutex_);
  if (closed_) {
    return;
  }
  closed_ = true;
  ch_.close();
}

std::shared_ptr<ShutdownChannel> NewShutdownChannel(asio::any_io_executor executor) {
  return std::make_shared<shutdownChannelImpl>(std::move(executor));
}

}  // namespace ostrel::task
