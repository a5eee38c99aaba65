// The cryptography of a key exchange: the ephemeral key agreements
// curve25519-sha256 (RFC 8731) and ecdh-sha2-nistp256/384/521 (RFC 5656),
// the exchange hash and the key derivation (RFC 4253 sections 7.2 and 8).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/error.h"
#include "ssh/transport/core/random.h"

namespace ostrel::ssh {

class KeyAgreement {
 public:
  virtual ~KeyAgreement() = default;
  // Q_C, our ephemeral public value as sent in KEX_ECDH_INIT.
  virtual const Bytes& public_value() const = 0;
  // The shared secret K as an unsigned big-endian number, from the server's
  // Q_S. Fails for a value that is not a valid point or yields a zero secret.
  virtual std::pair<Bytes, Error> shared_secret(std::span<const std::uint8_t> server_public) const = 0;
  // The hash of the exchange hash and the key derivation.
  virtual const EVP_MD* hash() const = 0;
};

bool kex_supported(std::string_view name);

// A fresh ephemeral key drawn from `random`.
std::pair<std::unique_ptr<KeyAgreement>, Error> new_key_agreement(std::string_view name, RandomSource& random);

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
