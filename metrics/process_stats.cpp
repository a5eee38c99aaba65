#include "metrics/process_stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <string>

namespace ostrel::metrics {

namespace {

// /proc/self/stat is one line of a few hundred bytes; /proc/stat names the
// boot time after one line per CPU, so it may be a few hundred KiB on a big
// machine, but btime sits after the cpu lines within the first few.
constexpr std::size_t kMaxSelfStat = 4096;
constexpr std::size_t kMaxProcStat = 512 * 1024;

std::optional<std::string> read_file(const char* path, std::size_t limit) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() >= limit) break;
  }
  ::close(fd);
  return text;
}

bool parse_u64(std::string_view s, std::uint64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::uint64_t count_open_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  std::uint64_t n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n > 0 ? n - 1 : 0;  // the directory's own descriptor
}

}  // namespace

std::optional<StatFields> parse_self_stat(std::string_view text) {
  // The command name in parentheses may hold spaces and parentheses itself:
  // the fields start after the last ')'. Field 3 (state) is first after it.
  const auto paren = text.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(paren + 1);
  StatFields f;
  int field = 2;
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
    if (rest.empty()) break;
    const auto end = rest.find_first_of(" \n");
    const auto token = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    ++field;
    std::uint64_t* target = field == 14 ? &f.utime : field == 15 ? &f.stime : field == 22 ? &f.starttime
                          : field == 24 ? &f.rss_pages : nullptr;
    if (target && !parse_u64(token, *target)) return std::nullopt;
    if (field == 24) return f;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat) {
  constexpr std::string_view kKey = "btime ";
  for (std::size_t pos = 0; pos < proc_stat.size();) {
    auto end = proc_stat.find('\n', pos);
    if (end == std::string_view::npos) end = proc_stat.size();
    const auto line = proc_stat.substr(pos, end - pos);
    if (line.starts_with(kKey)) {
      std::uint64_t value = 0;
      if (parse_u64(line.substr(kKey.size()), value)) return value;
      return std::nullopt;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<ProcessStats> read_process_stats() {
  const auto self = read_file("/proc/self/stat", kMaxSelfStat);
  const auto fields = self ? parse_self_stat(*self) : std::nullopt;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (!fields || ticks <= 0 || page <= 0) return std::nullopt;
  // The boot time does not change: it is found once, not per scrape. A
  // sandbox that shows only the process's own /proc entries (the service
  // unit's ProcSubset=pid) hides /proc/stat; the wall clock less the time
  // since boot then gives it.
  static const std::optional<double> boot = []() -> std::optional<double> {
    if (const auto system = read_file("/proc/stat", kMaxProcStat)) {
      if (const auto btime = parse_boot_time(*system)) return static_cast<double>(*btime);
    }
    timespec wall{}, since_boot{};
    if (::clock_gettime(CLOCK_REALTIME, &wall) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) {
      return std::nullopt;
    }
    return static_cast<double>(wall.tv_sec - since_boot.tv_sec) +
           static_cast<double>(wall.tv_nsec - since_boot.tv_nsec) / 1e9;
  }();
  if (!boot) return std::nullopt;
  ProcessStats stats;
  stats.cpu_seconds = static_cast<double>(fields->utime + fields->stime) / static_cast<double>(ticks);
  stats.resident_bytes = fields->rss_pages * static_cast<std::uint64_t>(page);
  stats.open_fds = count_open_fds();
  stats.start_time_seconds =
      *boot + static_cast<double>(fields->starttime) / static_cast<double>(ticks);
  return stats;
}

}  // namespace ostrel::metrics
