#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "log/log.h"
#include "log/journal.h"
#include "log/record_format.h"
#include "log/record_queue.h"

namespace ostrel::log {

namespace {

constexpr std::size_t kKeptRecordCapacity = 4096;

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

Logger::Logger(int fd) : fd_(fd), clock_([] { return std::chrono::system_clock::now(); }), start_(clock_()) {}

void Logger::set_level(Level level) {
  std::lock_guard lock(mu_);
  level_ = level;
}

Level Logger::level() const {
  std::lock_guard lock(mu_);
  return level_;
}

void Logger::set_full_timestamp(bool on) {
  std::lock_guard lock(mu_);
  full_timestamp_ = on;
}

// The elapsed seconds of the terminal form count from the new clock's first
// reading, so a fixed test clock gives [0000].
void Logger::set_clock(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
  start_ = clock_();
}

void Logger::set_terminal(bool is_terminal) {
  std::lock_guard lock(mu_);
  terminal_ = is_terminal;
}

void Logger::set_syslog_prefix(bool on) {
  std::lock_guard lock(mu_);
  syslog_prefix_ = on;
}

void Logger::format(std::string& out, Level level, std::string_view msg, const std::vector<Field>& fields) {
  if (!terminal_) terminal_ = ::isatty(fd_) == 1;
  const auto now = clock_();

  // localtime_r and strftime once a second, not once a record.
  const std::time_t second = std::chrono::system_clock::to_time_t(now);
  if (second != stamp_second_) {
    stamp_ = rfc3339_local(now);
    stamp_second_ = second;
  }
  out.clear();
  if (syslog_prefix_) out += syslog_prefix(level);
  if (!*terminal_) {
    format_plain(out, level, msg, fields, stamp_);
  } else if (full_timestamp_) {
    out += format_terminal(level, msg, fields, stamp_);
  } else {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - start_).count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04lld", static_cast<long long>(elapsed < 0 ? 0 : elapsed));
    out += format_terminal(level, msg, fields, stamp);
  }
}

void Logger::write(Level level, std::string_view msg, const std::vector<Field>& fields) {
  std::lock_guard lock(mu_);
  std::string& record = record_;
  format(record, level, msg, fields);

  if (queue_) {
    // The report of earlier drops is made only while there are some: it must
    // go in before this record or not at all.
    bool pushed = false;
    if (queue_->dropped() > 0) {
      format_drop_report(report_);
      pushed = queue_->push(record, report_);
    } else {
      pushed = queue_->push(record);
    }
    if (pushed) queued_.notify_one();
  } else {
    // One write call carries the whole record; the loop only finishes a write
    // that a signal or a full pipe cut short.
    std::string_view rest = record;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // A rare long record (a long error text) does not keep its buffer for good.
  if (record.capacity() > kKeptRecordCapacity) std::string().swap(record);
}

Logger& standard() {
  // Never destroyed, so records written while the process exits still work.
  static Logger* const logger = new Logger(2);
  return *logger;
}

}  // namespace ostrel::log
