// The moment the log tests' clocks stand at, so that whole records can be
// compared as texts.
#pragma once

#include <chrono>

namespace ostrel::log::testing {

inline constexpr std::chrono::system_clock::time_point kFixedTime{std::chrono::seconds(1784529371)};

}  // namespace ostrel::log::testing
