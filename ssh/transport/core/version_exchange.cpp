/*
 * Gathers the server's bytes into lines, skips those that do not begin with "SSH-" and keeps the
 * first that does. State lasts between feed() calls, so a line may arrive in any number of pieces.
 * Once the status is Done or Failed, further calls consume nothing. Our own identification is held
 * to the same character rule by check_identification().
 */
#include "ssh/transport/core/version_exchange.h"

#include <string_view>

namespace ostrel::ssh {

namespace {

bool printable(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// substr() clamps to the length of `s`, so a shorter text simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

VersionReader::Status VersionReader::fail(std::string message) {
  error_ = Error("ssh: " + std::move(message));
  status_ = Status::Failed;
  return status_;
}

VersionReader::Status VersionReader::feed(std::span<const std::uint8_t> data, std::size_t& consumed) {
  consumed = 0;
  // Stops right after the identification's LF; bytes behind it stay unconsumed for the caller to
  // pass on.
  while (status_ == Status::NeedMore && consumed < data.size()) {
    const std::uint8_t c = data[consumed++];
    if (++total_ > kMaxTotalBytes) return fail("too much data before the server's identification");
    if (c == 0) return fail("NUL byte in the server's identification");
    line_.push_back(static_cast<char>(c));
    if (c == '\n') {
      // The result can be dropped because finish_line() also sets status_, which the loop tests.
      finish_line();
    } else if (line_.size() >= kMaxLineBytes) {
      // A line of exactly 255 bytes still needs its LF as the last of them.
      return fail("server's identification line longer than 255 bytes");
    }
  }
  return status_;
}

// Needs line_ to end in LF; the CR before it is optional. `line` views line_, so it must not be
// used after the clear().
VersionReader::Status VersionReader::finish_line() {
  std::string_view line(line_);
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!starts_with(line, "SSH-")) {
    if (++lines_ > kMaxLines) return fail("too many lines before the server's identification");
    line_.clear();
    return status_;
  }
  if (!starts_with(line, "SSH-2.0-") && !starts_with(line, "SSH-1.99-")) {
    return fail("server speaks an unsupported protocol version");
  }
  if (!printable(line)) return fail("control character in the server's identification");
  identification_ = std::string(line);
  status_ = Status::Done;
  return status_;
}

Error check_identification(const std::string& identification) {
  // The limit is 255 - 2 = 253 bytes, which leaves room for CR LF.
  if (!starts_with(identification, "SSH-2.0-") || identification.size() > VersionReader::kMaxLineBytes - 2 ||
      !printable(identification)) {
    return Error("ssh: invalid identification string");
  }
  return {};
}

}  // namespace ostrel::ssh
