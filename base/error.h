// Error values: every operation that can fail returns one beside its result.
// An empty Error means success; end of stream is an Error of its own kind so
// callers can tell a clean end from a failure without comparing texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel {

using Bytes = std::vector<std::uint8_t>;

class Error {
 public:
  // Where a failure came from, in the broadest terms: set by the layer that
  // meets it and kept through every wrap, so a caller that sorts failures
  // tests this instead of reading the text.
  enum class Cause : std::uint8_t {
    Unspecified,
    Unreachable,  // the peer was never reached: the address, the name lookup, the connect
    Denied,       // the peer was reached and turned our credentials down
  };

  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), kind_(Kind::Failure) {}
  Error(std::string message, Cause cause) : message_(std::move(message)), kind_(Kind::Failure), cause_(cause) {}

  // The end of a byte stream or of a listener; its text is "EOF".
  static Error EndOfStream() {
    Error e("EOF");
    e.kind_ = Kind::EndOfStream;
    return e;
  }

  explicit operator bool() const noexcept { return kind_ != Kind::None; }
  bool is_eof() const noexcept { return kind_ == Kind::EndOfStream; }
  const std::string& message() const noexcept { return message_; }
  Cause cause() const noexcept { return cause_; }

  // "context: message", keeping the kind and the cause.
  Error wrap(std::string_view context) const {
    Error e = *this;
    e.message_ = std::string(context) + ": " + message_;
    return e;
  }

 private:
  enum class Kind : std::uint8_t { None, Failure, EndOfStream };
  std::string message_;
  Kind kind_ = Kind::None;
  Cause cause_ = Cause::Unspecified;
};

}  // namespace ostrel
