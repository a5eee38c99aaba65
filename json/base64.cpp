/*
 * Turns bytes into padded base64 text and back, keeping no state between calls. Encoding packs
 * three bytes into a 24-bit number and cuts it into four 6-bit indexes into the alphabet. Decoding
 * looks characters up in a table built at compile time from that same alphabet and reverses the
 * packing. It stops at the first fault and returns empty bytes with an error that gives an offset
 * into the text.
 */
#include "json/base64.h"

#include <array>

namespace ostrel::json {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotInAlphabet);
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecode = make_decode_table();

Error illegal_at(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  const std::size_t left = data.size() - i;
  // The byte 0x4D gives v = 0x4D0000, whose top two indexes, 19 and 16, become TQ; padding makes
  // it TQ==.
  if (left == 1) {
    const std::uint32_t v = data[i] << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (left == 2) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

std::string base64_encode(std::string_view data) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::pair<Bytes, Error> base64_decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t q = 0; q < text.size(); q += 4) {
    const std::size_t avail = std::min<std::size_t>(4, text.size() - q);
    const bool last = q + 4 >= text.size();
    std::uint32_t v = 0;
    int digits = 0;
    for (std::size_t k = 0; k < avail; ++k) {
      const char c = text[q + k];
      // Must come before the lookup, which would report '=' as a character outside the alphabet.
      if (c == '=') break;
      const std::uint8_t d = kDecode[static_cast<unsigned char>(c)];
      if (d == kNotInAlphabet) return {Bytes{}, illegal_at(q + k)};
      v = (v << 6) | d;
      ++digits;
    }
    if (digits == 4) {
      if (avail < 4) return {Bytes{}, illegal_at(text.size())};
      out.push_back(static_cast<std::uint8_t>(v >> 16));
      out.push_back(static_cast<std::uint8_t>(v >> 8));
      out.push_back(static_cast<std::uint8_t>(v));
      continue;
    }
    // Padding: only in the last quantum, after at least two digits, and it
    // must fill the quantum exactly.
    if (!last || digits < 2) return {Bytes{}, illegal_at(q + static_cast<std::size_t>(digits))};
    if (avail < 4) return {Bytes{}, illegal_at(text.size())};
    for (std::size_t k = static_cast<std::size_t>(digits); k < 4; ++k) {
      if (text[q + k] != '=') return {Bytes{}, illegal_at(q + k)};
    }
    if (digits == 2) {
      // Two digits carry 12 bits for one byte, so the low four must be zero: TQ== gives 0x4D0 and
      // the byte 0x4D, while TR== gives 0x4D1 and is refused at offset 1.
      if (v & 0xF) return {Bytes{}, illegal_at(q + 1)};
      out.push_back(static_cast<std::uint8_t>(v >> 4));
    } else {
      if (v & 0x3) return {Bytes{}, illegal_at(q + 2)};
      out.push_back(static_cast<std::uint8_t>(v >> 10));
      out.push_back(static_cast<std::uint8_t>(v >> 2));
    }
  }
  return {std::move(out), Error()};
}

}  // namespace ostrel::json
