// The protocol cores' notion of time: a reading of a monotonic clock that
// their driver hands in. A core reads no clock of its own, so a test or a
// fuzz target moves its time at will, and no change of the wall clock
// stretches or fires a deadline.
#pragma once

#include <chrono>

namespace ostrel::ssh {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

}  // namespace ostrel::ssh
