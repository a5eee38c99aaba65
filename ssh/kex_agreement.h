// The ephemeral key agreements: curve25519-sha256 (RFC 8731) and
// ecdh-sha2-nistp256/384/521 (RFC 5656).
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include <openssl/evp.h>

#include "base/error.h"
#include "ssh/transport_random.h"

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

}  // namespace ostrel::ssh
