// The process logger: levelled records with named fields, written to standard
// error in a plain key=value form, or coloured when standard error is a terminal.
//
// Entries are immutable values: deriving one with more fields leaves the
// original unchanged, so tasks may keep and share entries without locks. The
// logger serialises output and writes whole records only, so records never
// interleave, from any number of threads.
//
// By default a record is written, in one write call, before the call that
// makes it returns. A program whose callers must never wait for the log's
// reader (the agent's event loop) has its records leave through a bounded
// queue that a thread of the logger writes out: when the reader stops
// reading, records are dropped and counted, and a record telling how many
// takes their place once the output moves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace ostrel::log {

enum class Level : int { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view level_name(Level level);

// A field value, rendered as text when the record is written: strings as they
// are, integers in decimal, floating-point numbers in shortest form (60, 1.5),
// booleans as true/false, errors as their message.
class Value {
 public:
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(const std::string& s) : v_(s) {}
  Value(std::string&& s) : v_(std::move(s)) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<std::uint64_t>(i)) {}
  Value(unsigned long i) : v_(static_cast<std::uint64_t>(i)) {}
  Value(unsigned long long i) : v_(static_cast<std::uint64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(const ostrel::Error& e) : v_(e.message()) {}

  std::string text() const;
  // The text itself when the value is one, else null: no copy to write it.
  const std::string* text_if_string() const { return std::get_if<std::string>(&v_); }

 private:
  std::variant<std::string, bool, std::int64_t, std::uint64_t, double> v_;
};

using Field = std::pair<std::string, Value>;

class Logger;
class RecordQueue;

class Entry {
 public:
  explicit Entry(Logger& logger);

  // A new entry with the field added (or replaced, for an equal name).
  Entry with_field(std::string_view key, Value value) const;
  Entry with_fields(std::initializer_list<Field> fields) const;
  // The field "error" holding the error's message.
  Entry with_error(const ostrel::Error& err) const;

  void log(Level level, std::string_view msg) const;
  void logf(Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

  void error(std::string_view msg) const { log(Level::Error, msg); }
  void warn(std::string_view msg) const { log(Level::Warning, msg); }
  void info(std::string_view msg) const { log(Level::Info, msg); }
  void debug(std::string_view msg) const { log(Level::Debug, msg); }
  void errorf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void warnf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void infof(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void debugf(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  // Fields sorted by name (byte order), names unique.
  const std::vector<Field>& fields() const;

 private:
  Logger* logger_;
  std::shared_ptr<const std::vector<Field>> fields_;
};

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Writes to the file descriptor `fd` (standard error by default).
  explicit Logger(int fd = 2);
  // Waits for the queue's thread, which ends once the queue is written out:
  // an output that never takes bytes again must fail them (a closed pipe)
  // first. The process-wide logger is never destroyed.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void set_level(Level level);
  Level level() const;
  // Full timestamps in the terminal form (the plain form always has them).
  void set_full_timestamp(bool on);

  Entry entry() { return Entry(*this); }

  // Each record starts with the syslog priority of its level ("<3>"...), which
  // the journal reads from its stream and takes away.
  void set_syslog_prefix(bool on);

  // From now on records leave through a queue of at most `capacity` bytes,
  // written out by a thread of the logger. Called at most once.
  void start_queue(std::size_t capacity);
  // Waits until every queued record (and the report of drops) is written, at
  // most `timeout`; true when it all was. Without a queue, at once true.
  bool flush(std::chrono::steady_clock::duration timeout);

  // Test seams: a fixed clock, and forcing the terminal decision that is
  // otherwise taken from isatty() on the first record.
  void set_clock(Clock clock);
  void set_terminal(bool is_terminal);

  // Formats and writes one record (used by Entry).
  void write(Level level, std::string_view msg, const std::vector<Field>& fields);

 private:
  // The record of `level` in this logger's form, into `out`.
  void format(std::string& out, Level level, std::string_view msg, const std::vector<Field>& fields);
  void format_drop_report(std::string& out);
  // The body of the queue's thread.
  void write_queued();

  mutable std::mutex mu_;
  int fd_;
  Level level_ = Level::Info;
  bool full_timestamp_ = false;
  std::optional<bool> terminal_;
  bool syslog_prefix_ = false;
  Clock clock_;
  std::chrono::system_clock::time_point start_;
  // Reused by every record: formatting allocates nothing once they have grown.
  std::string record_;
  // The timestamp text of the second it was made for.
  std::time_t stamp_second_ = -1;
  std::string stamp_;

  // With a queue: records wait in queue_ for writer_, and the report of drops
  // is made in report_.
  std::unique_ptr<RecordQueue> queue_;
  std::string report_;
  std::condition_variable queued_;   // a record was queued, or the logger closes
  std::condition_variable drained_;  // the queue became idle
  bool closing_ = false;
  std::thread writer_;
};

// The process-wide logger on standard error.
Logger& standard();

// Shorthands on the process-wide logger.
inline Entry with_field(std::string_view key, Value value) { return standard().entry().with_field(key, std::move(value)); }
inline Entry with_fields(std::initializer_list<Field> fields) { return standard().entry().with_fields(fields); }
inline Entry with_error(const ostrel::Error& err) { return standard().entry().with_error(err); }
inline Entry entry() { return standard().entry(); }

}  // namespace ostrel::log
