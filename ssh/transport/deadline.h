// A deadline on one wait for the server: started when the wait begins, stopped
// when it ends; if it runs out first, the owner is told with an error that
// names the wait ("ssh: key exchange did not complete within 60s"). It runs on
// a steady_timer, so no change of the wall clock stretches or fires it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "base/error.h"

namespace ostrel::ssh {

class TransportDeadline {
 public:
  // `wait` completes the sentence "ssh: <wait> within <limit>".
  TransportDeadline(asio::any_io_executor executor, std::chrono::milliseconds limit, std::string wait)
      : timer_(std::move(executor)), limit_(limit), wait_(std::move(wait)) {}

  // Starts the clock unless it runs already. `expired(error)` runs when the
  // limit passes first; `owner` is what this deadline is part of, so that a
  // late timer never touches it after it is gone.
  template <typename Expired>
  void start(std::weak_ptr<void> owner, Expired expired) {
    if (running_) return;
    running_ = true;
    const std::uint64_t run = ++runs_;
    timer_.expires_after(limit_);
    timer_.async_wait([this, owner = std::move(owner), run, expired = std::move(expired)](std::error_code ec) {
      if (ec) return;
      const auto alive = owner.lock();
      // A run that was stopped (or replaced) after its timer had already fired.
      if (!alive || !running_ || run != runs_) return;
      running_ = false;
      expired(error());
    });
  }

  void stop() {
    if (!running_) return;
    running_ = false;
    timer_.cancel();
  }

  bool running() const { return running_; }

  Error error() const {
    const auto ms = limit_.count();
    const std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
    return Error("ssh: " + wait_ + " within " + limit);
  }

 private:
  asio::steady_timer timer_;
  std::chrono::milliseconds limit_;
  std::string wait_;
  bool running_ = false;
  std::uint64_t runs_ = 0;
};

}  // namespace ostrel::ssh
