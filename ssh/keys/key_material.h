// The key material shared by plain keys and certificates: the fields after the
// type name (or after a certificate's nonce) as an OpenSSL public key, and
// signature checking with it. Internal to the keys library.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "ssh/wire/wire.h"

namespace ostrel::ssh {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpPkey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

enum class KeyKind { Ed25519, Ecdsa, Rsa };

struct KeyMaterial {
  KeyKind kind = KeyKind::Ed25519;
  EvpPkey pkey;
  // ECDSA: the curve's digest and the byte length of a coordinate.
  const EVP_MD* ecdsa_digest = nullptr;
  std::size_t ecdsa_field_bytes = 0;
};

inline constexpr std::size_t kRsaMinBits = 2048;
inline constexpr std::size_t kRsaMaxBits = 16384;
inline constexpr std::size_t kRsaMaxExponentBits = 64;

// Whether `type` names a plain key type we support ("ssh-ed25519", ...).
bool is_plain_key_type(std::string_view type);

// Reads the key fields of a key of plain type `type` from `r`.
std::pair<KeyMaterial, Error> read_key_material(std::string_view type, Reader& r);

// Checks the signature blob (string algorithm, string signature) over `data`;
// its algorithm must be `algorithm`, which must suit the key.
Error verify_signature_blob(const KeyMaterial& key, std::string_view algorithm, std::span<const std::uint8_t> data,
                            std::span<const std::uint8_t> blob);

}  // namespace ostrel::ssh
