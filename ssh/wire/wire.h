// Bounded reading and writing of the SSH wire types (RFC 4251 section 5).
// Every read checks the remaining length first and reports failure by
// returning false; nothing throws and nothing reads past the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::ssh {

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  bool u8(std::uint8_t& out);
  bool u32(std::uint32_t& out);
  bool u64(std::uint64_t& out);
  bool boolean(bool& out);  // any non-zero byte is true
  // A string as a view into the buffer, or copied into a std::string.
  bool string(std::span<const std::uint8_t>& out);
  bool string(std::string& out);
  // Comma-separated names; an empty string gives an empty list. Empty names
  // and lists longer than kMaxNames are rejected.
  bool name_list(std::vector<std::string>& out);
  // A non-negative mpint as its big-endian magnitude without leading zeros;
  // negative values and non-minimal encodings are rejected.
  bool mpint(std::span<const std::uint8_t>& out);
  // `n` raw bytes.
  bool bytes(std::size_t n, std::span<const std::uint8_t>& out);
  // Everything not yet read.
  std::span<const std::uint8_t> rest();

  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

  static constexpr std::size_t kMaxNames = 128;

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Reads one message's fields in order, each into the place it is given. A
// field that does not fit fails the message, and the reads after it do
// nothing; end() then tells whether every field was there and nothing
// followed the last one. A message whose last field is "the rest" (data
// whose form depends on a type named earlier) takes it with rest(), so its
// end() holds whatever the rest holds.
class MessageReader {
 public:
  explicit MessageReader(std::span<const std::uint8_t> message) : reader_(message) {}

  // The message number, which must be `expected`.
  MessageReader& number(std::uint8_t expected);
  MessageReader& u32(std::uint32_t& out) {
    return read([&] { return reader_.u32(out); });
  }
  MessageReader& boolean(bool& out) {
    return read([&] { return reader_.boolean(out); });
  }
  MessageReader& string(std::span<const std::uint8_t>& out) {
    return read([&] { return reader_.string(out); });
  }
  MessageReader& string(std::string& out) {
    return read([&] { return reader_.string(out); });
  }
  MessageReader& name_list(std::vector<std::string>& out) {
    return read([&] { return reader_.name_list(out); });
  }
  MessageReader& bytes(std::size_t n, std::span<const std::uint8_t>& out) {
    return read([&] { return reader_.bytes(n, out); });
  }
  MessageReader& rest(std::span<const std::uint8_t>& out);

  // Every field was read and nothing follows the last.
  bool end() const { return ok_ && reader_.at_end(); }

 private:
  template <typename ReadField>
  MessageReader& read(ReadField read_field) {
    ok_ = ok_ && read_field();
    return *this;
  }

  Reader reader_;
  bool ok_ = true;
};

class Writer {
 public:
  // Most messages are a few fields: one allocation holds them, where growing
  // byte by byte took several.
  Writer() { out_.reserve(kSmallMessage); }

  Writer& u8(std::uint8_t v);
  Writer& u32(std::uint32_t v);
  Writer& u64(std::uint64_t v);
  Writer& boolean(bool v);
  Writer& string(std::span<const std::uint8_t> s);
  Writer& string(std::string_view s);
  Writer& name_list(const std::vector<std::string>& names);
  // `magnitude` is an unsigned big-endian number; leading zeros are dropped
  // and a zero byte is prepended when the top bit is set.
  Writer& mpint(std::span<const std::uint8_t> magnitude);
  Writer& raw(std::span<const std::uint8_t> bytes);

  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  static constexpr std::size_t kSmallMessage = 64;
  Bytes out_;
};

}  // namespace ostrel::ssh
