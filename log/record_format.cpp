/*
 * Builds the text of one log record, as key=value pairs or as a coloured terminal line. The plain
 * form appends to the caller's buffer, so a prefix already there survives, while the terminal form
 * comes back as a new string. Both take a finished time stamp and end the record with a newline,
 * which the record queue looks for when it cuts its output into chunks.
 */
#include "log/record_format.h"

#include <ctime>

#include "base/quote.h"
#include "base/utf8.h"

namespace ostrel::log {

namespace {

constexpr std::size_t kMessageWidth = 44;

int colour(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error: return 31;
    case Level::Warning: return 33;
    case Level::Info: return 36;
    case Level::Debug:
    case Level::Trace: return 37;
  }
  return 37;
}

// Counts characters rather than bytes, so that accented text pads correctly. The loop ends only if
// decode_rune gives a width of at least 1, also for malformed bytes.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(decode_rune(s).width);
    ++n;
  }
  return n;
}

void append_pair(std::string& out, std::string_view key, std::string_view value, bool first = false) {
  if (!first) out.push_back(' ');
  out += key;
  out.push_back('=');
  append_bare_or_quoted(out, value);
}

}  // namespace

std::string rfc3339_local(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // Seconds east of UTC. The sign is written first and then removed, so that division works on a
  // positive number: -19800 gives '-', 19800 / 3600 = 5 and 330 % 60 = 30, hence -05:30.
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
    return out;
  }
  out.push_back(offset < 0 ? '-' : '+');
  if (offset < 0) offset = -offset;
  std::snprintf(buf, sizeof buf, "%02ld:%02ld", offset / 3600, (offset / 60) % 60);
  return out + buf;
}

void format_plain(std::string& out, Level level, std::string_view msg, const std::vector<Field>& fields,
                  std::string_view time) {
  append_pair(out, "time", time, /*first=*/true);
  append_pair(out, "level", level_name(level));
  if (!msg.empty()) append_pair(out, "msg", msg);
  for (const auto& [key, value] : fields) {
    if (const std::string* text = value.text_if_string()) {
      append_pair(out, key, *text);
    } else {
      append_pair(out, key, value.text());
    }
  }
  out.push_back('\n');
}

std::string format_terminal(Level level, std::string_view msg, const std::vector<Field>& fields,
                            std::string_view stamp) {
  const std::string code = std::to_string(colour(level));
  std::string label(level_name(level).substr(0, 4));
  // Works only while level_name returns lower-case ASCII letters; "warning" is cut to "warn" and
  // becomes "WARN".
  for (char& c : label) c = static_cast<char>(c - 'a' + 'A');

  // A newline left here would push the padding and the fields onto a second line. Just one is
  // removed.
  if (msg.ends_with('\n')) msg.remove_suffix(1);
  std::string out = "\x1b[" + code + "m" + label + "\x1b[0m[" + std::string(stamp) + "] ";
  out += msg;
  const std::size_t width = code_points(msg);
  // The subtraction is unsigned, so a message of 44 or more characters must not reach it.
  if (width < kMessageWidth) out.append(kMessageWidth - width, ' ');
  out.push_back(' ');
  for (const auto& [key, value] : fields) {
    out += " \x1b[" + code + "m" + key + "\x1b[0m=";
    out += bare_or_quoted(value.text());
  }
  out.push_back('\n');
  return out;
}

}  // namespace ostrel::log
