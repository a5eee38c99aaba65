// UTF-8 decoding one code point at a time, for the writers that must treat
// malformed input byte by byte (log value quoting, JSON escaping and reading).
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

struct Rune {
  char32_t value;  // U+FFFD when the sequence is not valid UTF-8
  int width;       // bytes consumed, 1 for an invalid byte
  bool valid;
};

// Decodes the code point at the front of `s` (which must not be empty).
// Overlong forms, encoded surrogates and values past U+10FFFF are invalid;
// an invalid sequence consumes exactly one byte.
Rune decode_rune(std::string_view s);

// Appends the UTF-8 encoding of `r` (a valid scalar value).
void append_utf8(std::string& out, char32_t r);

}  // namespace ostrel
