// Reading the certificate fields that follow a certificate's key material.
// Internal to the keys library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "base/error.h"
#include "ssh/public_key.h"
#include "ssh/wire.h"

namespace ostrel::ssh {

inline constexpr std::size_t kMaxPrincipals = 256;
inline constexpr std::size_t kMaxCertOptions = 64;

// Parses a plain key blob; certificates are refused before their fields are
// read, so authorities cannot nest (defined with parse_public_key).
std::pair<std::shared_ptr<const PublicKey>, Error> parse_authority_key(std::span<const std::uint8_t> wire);

// Reads serial through signature from `r`, which reads `blob` (the whole
// certificate); the signed part is the blob up to the signature.
Error read_certificate_fields(std::span<const std::uint8_t> blob, Reader& r, Certificate& out);

}  // namespace ostrel::ssh
