// The standard process metrics, read from /proc for the calling process.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel::metrics {

struct ProcessStats {
  double cpu_seconds = 0;             // user and system time
  std::uint64_t resident_bytes = 0;
  std::uint64_t open_fds = 0;
  double start_time_seconds = 0;      // since the Unix epoch
};

// Nothing when /proc cannot be read; every figure comes from one reading.
std::optional<ProcessStats> read_process_stats();

// The parts of /proc/self/stat and /proc/stat the figures come from, split
// out so they can be tested with fixed texts. Times are in clock ticks.
struct StatFields {
  std::uint64_t utime = 0, stime = 0, starttime = 0, rss_pages = 0;
};
std::optional<StatFields> parse_self_stat(std::string_view text);
std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat);

}  // namespace ostrel::metrics
