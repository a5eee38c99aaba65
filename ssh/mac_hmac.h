// HMAC-SHA2 over a packet and its sequence number (RFC 4253 section 6.4).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "ssh/cipher_evp.h"

namespace ostrel::ssh {

class PacketHmac {
 public:
  // SHA-256 for a 32-byte tag, SHA-512 for a 64-byte one. Null for any other
  // size or when libcrypto refuses the key.
  static std::unique_ptr<PacketHmac> create(std::size_t tag_size, std::span<const std::uint8_t> key);

  std::size_t tag_size() const { return tag_size_; }
  // Writes tag_size() bytes of MAC(key, uint32 seq || data) to `tag`.
  void sign(std::uint32_t seq, std::span<const std::uint8_t> data, std::uint8_t* tag);
  // Compares in constant time.
  bool verify(std::uint32_t seq, std::span<const std::uint8_t> data, const std::uint8_t* tag);

 private:
  PacketHmac(EvpMacCtx ctx, std::size_t tag_size) : ctx_(std::move(ctx)), tag_size_(tag_size) {}

  EvpMacCtx ctx_;
  std::size_t tag_size_;
  std::array<std::uint8_t, 64> expected_{};
};

}  // namespace ostrel::ssh
