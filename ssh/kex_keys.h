// The exchange hash and the key derivation (RFC 4253 sections 7.2 and 8,
// RFC 5656 section 4).
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/error.h"

namespace ostrel::ssh {

// Cleanses a buffer of key material when its scope ends, on every path out.
class WipeOnExit {
 public:
  explicit WipeOnExit(Bytes& bytes) : bytes_(bytes) {}
  ~WipeOnExit() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  Bytes& bytes_;
};

struct ExchangeHashInput {
  std::string client_identification;  // V_C, without CR LF
  std::string server_identification;  // V_S
  Bytes client_kexinit;                // I_C, the payloads as sent
  Bytes server_kexinit;                // I_S
  Bytes host_key;                      // K_S
  Bytes client_public;                 // Q_C
  Bytes server_public;                 // Q_S
};

// `shared_secret` is K as an unsigned big-endian number.
Bytes exchange_hash(const EVP_MD* md, const ExchangeHashInput& in, std::span<const std::uint8_t> shared_secret);

// HASH(K || H || letter || session_id), extended by HASH(K || H || K1 || ...)
// to `size` bytes.
Bytes derive_key(const EVP_MD* md, std::span<const std::uint8_t> shared_secret, std::span<const std::uint8_t> hash,
                 char letter, std::span<const std::uint8_t> session_id, std::size_t size);

}  // namespace ostrel::ssh
