#include "base/quote.h"

#include "base/utf8.h"

namespace ostrel {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool is_bare_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Characters that are valid UTF-8 but would be invisible or would break a
// line when written raw: controls, separators and format characters.
bool is_printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xA0 || r == 0xAD || r == 0x1680 || r == 0x3000) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces other than ASCII's, zero-width marks
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters U+xxFFFE, U+xxFFFF
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tags: invisible text
  if (r >= 0xF0000) return false;                  // supplementary private use
  return true;
}

void append_hex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

void append_byte_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  append_hex(out, byte, 2);
}

}  // namespace

bool is_bare(std::string_view s) {
  for (char c : s) {
    if (!is_bare_char(c)) return false;
  }
  return true;
}

void append_quoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    // Printable ASCII, nearly every byte of a record, is copied as it is.
    const char c = s[0];
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(c);
      s.remove_prefix(1);
      continue;
    }
    const Rune r = decode_rune(s);
    if (!r.valid) {
      append_byte_escape(out, static_cast<unsigned char>(s[0]));
    } else if (r.value == '"' || r.value == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r.value));
    } else if (is_printable(r.value)) {
      out.append(s.substr(0, r.width));
    } else if (r.value == '\n') {
      out += "\\n";
    } else if (r.value == '\r') {
      out += "\\r";
    } else if (r.value == '\t') {
      out += "\\t";
    } else if (r.value < 0x80) {
      append_byte_escape(out, static_cast<unsigned char>(r.value));
    } else if (r.value < 0x10000) {
      out += "\\u";
      append_hex(out, r.value, 4);
    } else {
      // Four hex digits cannot hold it: its UTF-8 bytes, each as \xNN, which
      // a reader turns back into the same bytes.
      for (char byte : s.substr(0, r.width)) append_byte_escape(out, static_cast<unsigned char>(byte));
    }
    s.remove_prefix(r.width);
  }
  out.push_back('"');
}

void append_bare_or_quoted(std::string& out, std::string_view s) {
  if (is_bare(s)) {
    out += s;
  } else {
    append_quoted(out, s);
  }
}

std::string quote_text(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

std::string bare_or_quoted(std::string_view s) {
  std::string out;
  append_bare_or_quoted(out, s);
  return out;
}

}  // namespace ostrel
