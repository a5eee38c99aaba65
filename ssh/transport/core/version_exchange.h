// The identification exchange (RFC 4253 section 4.2): reads the server's lines
// up to and including its "SSH-" line, within fixed bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace ostrel::ssh {

class VersionReader {
 public:
  static constexpr std::size_t kMaxLineBytes = 255;  // CR LF included
  static constexpr std::size_t kMaxLines = 1024;     // before the identification line
  static constexpr std::size_t kMaxTotalBytes = 64 * 1024;

  enum class Status { NeedMore, Done, Failed };

  // Consumes bytes from `data` up to the end of the identification line, or all
  // of them when the line is not complete yet. `consumed` tells how many.
  Status feed(std::span<const std::uint8_t> data, std::size_t& consumed);

  // The server's identification without CR LF (valid after Done).
  const std::string& identification() const { return identification_; }
  const Error& error() const { return error_; }

 private:
  Status finish_line();
  Status fail(std::string message);

  std::string line_;
  std::string identification_;
  std::size_t lines_ = 0;
  std::size_t total_ = 0;
  Error error_;
  Status status_ = Status::NeedMore;
};

// The line we send: identification plus CR LF. Fails for a text that is no
// valid SSH-2.0 identification (so a bad setting cannot produce a bad line).
Error check_identification(const std::string& identification);

}  // namespace ostrel::ssh
