// What the packet protection modes share, internal to the cipher library:
// owners for the libcrypto contexts that a mode keeps for the life of a key
// (so that no packet allocates), big-endian field access, the packet HMAC,
// and the constructor of each mode.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>

#include "ssh/cipher/cipher.h"

namespace ostrel::ssh {

// libcrypto contexts.

struct EvpCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct EvpMacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using EvpCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>;
using EvpMacCtx = std::unique_ptr<EVP_MAC_CTX, EvpMacCtxFree>;

// A context for the named libcrypto cipher ("AES-128-CTR", "ChaCha20", ...)
// keyed for one direction; `iv` may be empty when it is set per packet. Null
// when libcrypto refuses the algorithm or the key.
EvpCipherCtx new_cipher_ctx(const char* algorithm, bool encrypt, std::span<const std::uint8_t> key,
                            std::span<const std::uint8_t> iv);

// An unkeyed context for the named libcrypto MAC ("HMAC", "POLY1305"); null on failure.
EvpMacCtx new_mac_ctx(const char* algorithm);

// Runs `ctx` over `data` in place.
void crypt_in_place(EVP_CIPHER_CTX* ctx, std::uint8_t* data, std::size_t size);

// Sealing has no error path: the keys were checked when the cipher was made,
// so a libcrypto failure afterwards is a broken library and sending anything
// more could leak plaintext. It ends the process.
void require_crypto(int ok);

// Big-endian field access.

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

// HMAC-SHA2 over a packet and its sequence number (RFC 4253 section 6.4).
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

// The modes. The AES sizes follow the key (16 or 32 bytes). Null when
// libcrypto refuses a key or lacks the algorithm.

// aes128-ctr and aes256-ctr with an HMAC-SHA2, as encrypt-and-MAC or
// encrypt-then-MAC; `iv` is the 16-byte initial counter block.
std::unique_ptr<PacketCipher> new_aes_ctr_cipher(bool encrypt, std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> iv, const MacSpec& mac,
                                                 std::span<const std::uint8_t> mac_key);

// aes128-gcm@openssh.com and aes256-gcm@openssh.com; `iv` is the 12-byte
// initial nonce.
std::unique_ptr<PacketCipher> new_aes_gcm_cipher(bool encrypt, std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> iv);

// chacha20-poly1305@openssh.com; `key` is the 64-byte key: the payload key,
// then the length key.
std::unique_ptr<PacketCipher> new_chacha_poly_cipher(bool encrypt, std::span<const std::uint8_t> key);

}  // namespace ostrel::ssh
