// Big-endian field access shared by the packet ciphers.
#pragma once

#include <cstdint>
#include <limits>
#include <span>

namespace ostrel::ssh {

inline std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// What peek_length answers for a prefix shorter than it asked for: a length
// every bounded packet reader refuses.
constexpr std::uint32_t kUnreadableLength = std::numeric_limits<std::uint32_t>::max();

// The length field of a prefix sent in the clear.
inline std::uint32_t clear_length(std::span<const std::uint8_t> prefix) {
  return prefix.size() < 4 ? kUnreadableLength : load_be32(prefix.data());
}

}  // namespace ostrel::ssh
