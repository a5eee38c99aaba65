// Server host keys and OpenSSH host certificates: parsing of the wire form,
// signature verification.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ostrel::ssh {

class Certificate;

// A parsed public key: ssh-ed25519, ecdsa-sha2-nistp256/384/521, ssh-rsa, or
// one of their -cert-v01@openssh.com certificate forms.
class PublicKey {
 public:
  virtual ~PublicKey() = default;
  // The key type named in the blob, e.g. "ecdsa-sha2-nistp384" or
  // "ecdsa-sha2-nistp384-cert-v01@openssh.com".
  virtual const std::string& type() const = 0;
  // The whole wire encoding as received.
  virtual const Bytes& wire() const = 0;
  // The certificate, or nullptr for a plain key.
  virtual const Certificate* certificate() const = 0;
  // Verifies `signature` (the wire signature blob: string algorithm, string
  // signature) over `data`. `algorithm` is the negotiated host key algorithm:
  // the blob's algorithm must match it (rsa-sha2-256/512 for RSA keys; SHA-1
  // ssh-rsa signatures are refused) and the key's type and curve must fit it.
  virtual Error verify(std::string_view algorithm, std::span<const std::uint8_t> data,
                       std::span<const std::uint8_t> signature) const = 0;
};

struct CriticalOption {
  std::string name;
  Bytes data;
};

class Certificate {
 public:
  static constexpr std::uint32_t kUserCert = 1;
  static constexpr std::uint32_t kHostCert = 2;
  static constexpr std::uint64_t kForever = ~std::uint64_t{0};

  std::uint64_t serial = 0;
  std::uint32_t cert_type = 0;
  std::string key_id;
  std::vector<std::string> valid_principals;
  std::uint64_t valid_after = 0;
  std::uint64_t valid_before = 0;
  std::vector<CriticalOption> critical_options;
  std::vector<CriticalOption> extensions;
  // The certificate authority's key (never itself a certificate).
  std::shared_ptr<const PublicKey> signature_key;

  // Verifies the authority's signature over the certificate body. Refuses
  // SHA-1 RSA signatures.
  Error verify_signature() const;

  // Set by the parser: the signed part of the blob and the signature blob.
  Bytes signed_data;
  Bytes signature;
};

// Parses a public key or certificate blob (bounded; trailing bytes rejected).
std::pair<std::shared_ptr<const PublicKey>, Error> parse_public_key(std::span<const std::uint8_t> wire);

// The host key algorithms a key of this type can be used with (for matching
// the negotiated algorithm): the type itself, or for ssh-rsa keys
// rsa-sha2-256/512 (and their certificate forms).
bool key_fits_algorithm(const PublicKey& key, std::string_view algorithm);

}  // namespace ostrel::ssh
