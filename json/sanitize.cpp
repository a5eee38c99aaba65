/*
 * Copies the text to a new string in one pass, tracking only whether the position is inside a
 * string literal. Bytes from 0x80 up go through decode_rune, and backslash escapes inside strings
 * are checked for surrogates before being copied as a unit. No other syntax is examined, so
 * structural errors reach the parser intact.
 */
#include "json/sanitize.h"

#include "base/utf8.h"

namespace ostrel::json {

namespace {

// The code unit of a \uXXXX escape at the front of `s`, or -1.
int escaped_unit(std::string_view s) {
  // The size test comes first, so an empty or short view is never indexed. The -1 lies outside
  // both surrogate ranges, so the result can go straight into the range checks.
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  int value = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    const char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    value = value * 16 + d;
  }
  return value;
}

bool is_high_surrogate(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    const char c = rest[0];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const Rune r = decode_rune(rest);
      if (r.valid) out.append(rest.substr(0, static_cast<std::size_t>(r.width)));
      else out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(r.width);
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
    } else if (in_string && c == '\\') {
      const int unit = escaped_unit(rest);
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        if (is_high_surrogate(unit) && is_low_surrogate(escaped_unit(rest.substr(6)))) {
          out.append(rest.substr(0, 12));
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
        continue;
      }
      // Copy the escape whole, so an escaped quote does not end the string.
      if (rest.size() >= 2 && static_cast<unsigned char>(rest[1]) < 0x80) {
        // A backslash before a byte of 0x80 or more is copied alone below, so that byte still gets
        // its UTF-8 check.
        out.append(rest.substr(0, 2));
        i += 2;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace ostrel::json
