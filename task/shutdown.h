// The stop signal shared by the tasks of one session: closed once by whichever
// task ends first, it wakes every waiter, and every later wait returns at once.
#pragma once

#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace ostrel::task {

// Nothing is ever sent on it; its close is the signal. A concurrent channel,
// because Close may come from any thread.
using SignalChannel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

class ShutdownChannel {
 public:
  virtual ~ShutdownChannel() = default;

  // The channel itself, for a wait on several sources:
  // co_await (queue.async_receive() || signal.Chan().async_receive(...)).
  virtual SignalChannel& Chan() = 0;

  // Closes the signal if it is still open; later calls do nothing. Returns
  // only once the signal is closed, on every call.
  virtual void Close() = 0;

  // Completes once the signal is closed (at once if it already is). Usable as
  // one side of `||`; cancelling it leaves the signal untouched.
  asio::awaitable<void> wait();
};

class shutdownChannelImpl final : public ShutdownChannel {
 public:
  explicit shutdownChannelImpl(asio::any_io_executor executor);

  SignalChannel& Chan() override { return ch_; }
  void Close() override;

 private:
  std::unique_ptr<std::mutex> mutex_;
  bool closed_ = false;
  SignalChannel ch_;
};

std::shared_ptr<ShutdownChannel> NewShutdownChannel(asio::any_io_executor executor);

}  // namespace ostrel::task
