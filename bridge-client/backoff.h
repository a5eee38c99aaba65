// The connect loop's retry schedule: 2, 4, 8, 16, 32, 64, 64, ... seconds,
// without jitter, starting again from 2 after a session.
#pragma once

namespace ostrel::bridge {

class RetryBackoff {
 public:
  // The wait in seconds after one more failure in a row.
  double next() {
    if (retryBackoffExponent_ < kMaxExponent) ++retryBackoffExponent_;
    return static_cast<double>(1 << retryBackoffExponent_);
  }
  void reset() { retryBackoffExponent_ = 0; }

 private:
  static constexpr int kMaxExponent = 6;
  int retryBackoffExponent_ = 0;
};

}  // namespace ostrel::bridge
