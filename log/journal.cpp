/*
 * Decides whether a descriptor is the journal's stream by comparing its device and inode with the
 * pair in the variable, and maps levels to priority prefixes. Anything missing, malformed or
 * impossible to check counts as no journal.
 */
#include "log/journal.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>

namespace ostrel::log {

namespace {

// A decimal number that is all of `text`.
bool parse_whole(std::string_view text, std::uintmax_t& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Requiring ptr == end refuses trailing text such as "12x", and ec reports a number too large
  // for the type.
  return ec == std::errc() && ptr == end && !text.empty();
}

}  // namespace

bool is_journal_stream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  const std::string_view text(journal_stream);
  const auto colon = text.find(':');
  std::uintmax_t device = 0;
  std::uintmax_t inode = 0;
  // "8:1234" gives device 8 and inode 1234; "8:1:2" fails because "1:2" is not one number.
  if (colon == std::string_view::npos || !parse_whole(text.substr(0, colon), device) ||
      !parse_whole(text.substr(colon + 1), inode)) {
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<std::uintmax_t>(st.st_dev) == device && static_cast<std::uintmax_t>(st.st_ino) == inode;
}

std::string_view syslog_prefix(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal: return "<2>";
    case Level::Error: return "<3>";
    case Level::Warning: return "<4>";
    case Level::Info: return "<6>";
    case Level::Debug:
    case Level::Trace: return "<7>";
  }
  // Reached only by a value that is none of the enumerators, which is treated as info.
  return "<6>";
}

}  // namespace ostrel::log
