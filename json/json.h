// JSON for records of strings: a lenient reader driven by a description of
// the record, and the pieces of a compact writer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::json {

// A record description for lenient decoding: members are matched to keys
// without regard to ASCII letter case (an exact match is preferred), applied
// in document order (last wins), other members ignored whatever their value.
class Schema {
 public:
  // null: ignored; any other non-string value: type error.
  Schema& string(std::string key, std::string* target);
  // null: empties the list; otherwise an array whose elements are strings
  // (a null element becomes an empty string).
  Schema& string_list(std::string key, std::vector<std::string>* target);
  // null: ignored; otherwise an object decoded with `nested`.
  Schema& object(std::string key, Schema nested);

  struct Member {
    enum class Kind { String, StringList, Object };
    std::string key;
    Kind kind;
    std::string* text = nullptr;
    std::vector<std::string>* list = nullptr;
    std::shared_ptr<const Schema> nested;
  };

  // The member a document key applies to, or nullptr.
  const Member* find(std::string_view key) const;

 private:
  std::vector<Member> members_;
};

// The text must be one JSON value (RFC 8259) with only whitespace around it;
// a byte-order mark, trailing data or any syntax error fails. The value must
// be an object or null (null sets nothing). Invalid UTF-8 and lone surrogate
// escapes inside strings become U+FFFD. Nesting deeper than kMaxDepth fails.
// On failure the targets may hold part of the document.
inline constexpr int kMaxDepth = 512;
Error decode(std::string_view text, const Schema& schema);

// A JSON string literal, quotes included: " and \ escaped, \n \r \t, other
// control characters as \u00XX, < > & as \u003c \u003e \u0026, U+2028 and
// U+2029 as \u2028 \u2029, bytes that are not valid UTF-8 as \ufffd.
std::string quote(std::string_view s);

// ["a","b"] with each item quoted; [] when empty.
std::string string_array(const std::vector<std::string>& items);

}  // namespace ostrel::json
