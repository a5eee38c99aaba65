/*
 * Turns command-line text into a 64-bit integer or a truth value, accepting no blanks, separators
 * or trailing text. The integer result is written only on Ok.
 */
#include "flag/int_parse.h"

#include <limits>

namespace ostrel::flag {

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

IntParse parse_int(std::string_view text, std::int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  if (text.size() >= 2 && text[0] == '0') {
    switch (text[1]) {
      case 'x': case 'X': base = 16; text.remove_prefix(2); break;
      case 'o': case 'O': base = 8; text.remove_prefix(2); break;
      case 'b': case 'B': base = 2; text.remove_prefix(2); break;
      // The rest is read as octal: "017" gives 1*8+7 = 15, while "08" fails because 8 is not below
      // the base. A lone "0" stays decimal.
      default: base = 8; text.remove_prefix(1); break;
    }
  }
  if (text.empty()) return IntParse::Syntax;

  // Accumulate the magnitude; the negative range is one larger than the positive.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : std::numeric_limits<std::int64_t>::max();
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : text) {
    const unsigned d = static_cast<unsigned>(digit_value(c));
    if (d >= base) return IntParse::Syntax;
    // Checked before multiplying, so magnitude never wraps. At the positive limit in base 10,
    // 922337203685477580 may still take a 7 but not an 8. The loop goes on after an overflow,
    // because a bad digit further along makes the result Syntax instead of Range.
    if (magnitude > (limit - d) / base) overflow = true;
    if (!overflow) magnitude = magnitude * base + d;
  }
  if (overflow) return IntParse::Range;
  // For a magnitude of 2^63 the unsigned subtraction gives 2^63 again, which converts to the
  // smallest int64.
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return IntParse::Ok;
}

std::optional<bool> parse_bool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

}  // namespace ostrel::flag
