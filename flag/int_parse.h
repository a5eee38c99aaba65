// Integer and truth-value texts as command-line values accept them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel::flag {

enum class IntParse { Ok, Syntax, Range };

// Decimal, or with a 0x/0X, 0o/0O, 0b/0B prefix, a leading 0 meaning octal;
// an optional sign before all of them.
IntParse parse_int(std::string_view text, std::int64_t& out);

// 1, 0, t, f, T, F, true, false, TRUE, FALSE, True, False.
std::optional<bool> parse_bool(std::string_view text);

}  // namespace ostrel::flag
