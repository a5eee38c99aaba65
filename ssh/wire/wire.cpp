/*
 * Decodes SSH wire types from a byte view and encodes them into a growing buffer, with integers in
 * big-endian order. On the reading side, integers and strings go through bytes(), which checks the
 * length and advances; name_list() and mpint() build on string() and rewind when the content is
 * bad. Views handed out point into the caller's buffer, so they are valid only as long as it is.
 * On the writing side each call appends and returns the writer, so calls chain in wire order.
 */
#include "ssh/wire/wire.h"

#include <iterator>

namespace ostrel::ssh {

bool Reader::bytes(std::size_t n, std::span<const std::uint8_t>& out) {
  // Comparing n with what is left, and not pos_ + n with the size, cannot overflow even for a huge
  // n.
  if (n > remaining()) return false;
  out = data_.subspan(pos_, n);
  pos_ += n;
  return true;
}

bool Reader::u8(std::uint8_t& out) {
  std::span<const std::uint8_t> b;
  if (!bytes(1, b)) return false;
  out = b[0];
  return true;
}

bool Reader::u32(std::uint32_t& out) {
  std::span<const std::uint8_t> b;
  if (!bytes(4, b)) return false;
  // Widening before the shift keeps a first byte of 0x80 or more out of the sign bit of int.
  out = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  return true;
}

bool Reader::u64(std::uint64_t& out) {
  std::uint32_t hi = 0, lo = 0;
  // Checked for both halves at once: with 4 to 7 bytes left, the first u32 would succeed and move
  // the position before the second failed.
  if (remaining() < 8) return false;
  u32(hi);
  u32(lo);
  out = (std::uint64_t{hi} << 32) | lo;
  return true;
}

bool Reader::boolean(bool& out) {
  std::uint8_t b = 0;
  if (!u8(b)) return false;
  out = b != 0;
  return true;
}

bool Reader::string(std::span<const std::uint8_t>& out) {
  const std::size_t start = pos_;
  std::uint32_t len = 0;
  if (!u32(len) || !bytes(len, out)) {
    // The length may have been consumed by now, so a failure steps back over it.
    pos_ = start;
    return false;
  }
  return true;
}

bool Reader::string(std::string& out) {
  std::span<const std::uint8_t> s;
  if (!string(s)) return false;
  out.assign(s.begin(), s.end());
  return true;
}

bool Reader::name_list(std::vector<std::string>& out) {
  const std::size_t start = pos_;
  std::span<const std::uint8_t> s;
  if (!string(s)) return false;
  // Collected aside, so that a rejected list leaves out as it was.
  std::vector<std::string> names;
  if (!s.empty()) {
    std::string_view text(reinterpret_cast<const char*>(s.data()), s.size());
    for (;;) {
      const std::size_t comma = text.find(',');
      std::string_view name = text.substr(0, comma);
      // Tested before each insertion. For "a," the text left after the comma is empty, so a
      // trailing comma is caught here as an empty name.
      if (name.empty() || names.size() == kMaxNames) {
        pos_ = start;
        return false;
      }
      names.emplace_back(name);
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
  }
  out = std::move(names);
  return true;
}

bool Reader::mpint(std::span<const std::uint8_t>& out) {
  const std::size_t start = pos_;
  std::span<const std::uint8_t> s;
  if (!string(s)) return false;
  bool ok = true;
  if (!s.empty()) {
    if (s[0] & 0x80) ok = false;  // negative
    // A leading zero is only allowed to keep the top bit of the next byte clear.
    if (s[0] == 0 && (s.size() == 1 || !(s[1] & 0x80))) ok = false;
  }
  if (!ok) {
    pos_ = start;
    return false;
  }
  // 00 80 becomes 80; zero, which arrives as an empty string, stays an empty view.
  out = (!s.empty() && s[0] == 0) ? s.subspan(1) : s;
  return true;
}

std::span<const std::uint8_t> Reader::rest() {
  auto r = data_.subspan(pos_);
  pos_ = data_.size();
  return r;
}

MessageReader& MessageReader::number(std::uint8_t expected) {
  return read([&] {
    std::uint8_t got = 0;
    return reader_.u8(got) && got == expected;
  });
}

MessageReader& MessageReader::rest(std::span<const std::uint8_t>& out) {
  if (ok_) out = reader_.rest();
  return *this;
}

Writer& Writer::u8(std::uint8_t v) {
  out_.push_back(v);
  return *this;
}

Writer& Writer::u32(std::uint32_t v) {
  const std::uint8_t be[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                              static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  out_.insert(out_.end(), std::begin(be), std::end(be));
  return *this;
}

Writer& Writer::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  return u32(static_cast<std::uint32_t>(v));
}

Writer& Writer::boolean(bool v) { return u8(v ? 1 : 0); }

Writer& Writer::string(std::span<const std::uint8_t> s) {
  u32(static_cast<std::uint32_t>(s.size()));
  return raw(s);
}

Writer& Writer::string(std::string_view s) {
  return string(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

Writer& Writer::name_list(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& n : names) {
    if (!joined.empty()) joined += ',';
    joined += n;
  }
  return string(joined);
}

Writer& Writer::mpint(std::span<const std::uint8_t> magnitude) {
  while (!magnitude.empty() && magnitude[0] == 0) magnitude = magnitude.subspan(1);
  // 80 01 goes out as length 3 and then 00 80 01; an all-zero magnitude is empty by now and goes
  // out as length 0 alone.
  const bool pad = !magnitude.empty() && (magnitude[0] & 0x80);
  u32(static_cast<std::uint32_t>(magnitude.size() + (pad ? 1 : 0)));
  if (pad) out_.push_back(0);
  return raw(magnitude);
}

Writer& Writer::raw(std::span<const std::uint8_t> bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}

}  // namespace ostrel::ssh
