// OpenSSL EVP glue for host keys: building public keys from their SSH wire
// fields and checking signatures. Internal to the keys library.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "base/error.h"

namespace ostrel::ssh {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpPkey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

std::pair<EvpPkey, Error> ed25519_public_key(std::span<const std::uint8_t> raw);
// `group` is OpenSSL's curve name ("P-384"); `point` the uncompressed point.
// The point is checked to lie on the curve.
std::pair<EvpPkey, Error> ecdsa_public_key(const char* group, std::span<const std::uint8_t> point);
// `e` and `n` are big-endian magnitudes.
std::pair<EvpPkey, Error> rsa_public_key(std::span<const std::uint8_t> e, std::span<const std::uint8_t> n);

// DER encoding of an ECDSA signature (r, s), as EVP verification wants it.
std::pair<Bytes, Error> ecdsa_signature_der(std::span<const std::uint8_t> r, std::span<const std::uint8_t> s);

// One-shot verification; `digest` is null for Ed25519.
Error evp_verify(EVP_PKEY* key, const EVP_MD* digest, std::span<const std::uint8_t> data,
                 std::span<const std::uint8_t> signature);

}  // namespace ostrel::ssh
