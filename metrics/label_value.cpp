#include "metrics/label_value.h"

#include <cstdint>

#include "base/utf8.h"

namespace ostrel::metrics {

namespace {

// FNV-1a: stable across runs and builds, so a long value keeps the same
// series name when the agent restarts. Not a defence against a server that
// makes two of its own values collide; that only merges its own counts.
std::uint32_t value_hash(std::string_view value) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : value) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

}  // namespace

std::string bounded_label_value(std::string_view value) {
  if (value.size() <= kMaxLabelValueBytes) return std::string(value);
  // Whole sequences only: a cut through one would turn its first bytes
  // into replacement characters in the exposition.
  std::size_t prefix = 0;
  while (prefix < value.size()) {
    const auto width = static_cast<std::size_t>(decode_rune(value.substr(prefix)).width);
    if (prefix + width > kLabelValuePrefixBytes) break;
    prefix += width;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(value.substr(0, prefix));
  out += "\u2026";
  const std::uint32_t h = value_hash(value);
  for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(h >> shift) & 0xf];
  return out;
}

}  // namespace ostrel::metrics
