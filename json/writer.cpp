/*
 * Builds JSON text by appending to a string. quote takes one decoded rune at a time from the front
 * of its input and picks an escape or a plain copy; string_array joins quoted items with commas.
 */
#include "json/json.h"
#include "base/utf8.h"

namespace ostrel::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const Rune r = decode_rune(s);
    // Invalid input has to reach the default branch, so this relies on decode_rune giving it a
    // value that matches no case.
    switch (r.value) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case U'\u2028': out += "\\u2028"; break;
      case U'\u2029': out += "\\u2029"; break;
      default:
        if (!r.valid) {
          out += "\\ufffd";
        } else if (r.value < 0x20) {
          out += "\\u00";
          out.push_back(kHex[r.value >> 4]);
          out.push_back(kHex[r.value & 0xF]);
        } else {
          out.append(s.substr(0, static_cast<std::size_t>(r.width)));
        }
    }
    // The loop ends only because each rune has a width of at least one.
    s.remove_prefix(static_cast<std::size_t>(r.width));
  }
  out.push_back('"');
  return out;
}

std::string string_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += quote(items[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace ostrel::json
