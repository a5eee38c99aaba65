/*
 * Parses the fields of Ed25519, ECDSA and RSA public keys and verifies signature blobs against the
 * result. read_key_material picks a reader by type name; the reader checks lengths and ranges,
 * then has the OpenSSL key built and returns it in a KeyMaterial, whose kind later steers
 * verify_signature_blob. An ECDSA key carries its digest and field size along, while for RSA the
 * digest follows from the signature's algorithm name. Bytes after the key fields stay in the
 * Reader for the caller to deal with, as a certificate continues there.
 */
#include "ssh/keys_plain.h"

#include <bit>

namespace ostrel::ssh {
namespace {

constexpr std::size_t kEd25519KeyBytes = 32;
constexpr std::size_t kEd25519SignatureBytes = 64;

struct Curve {
  std::string_view type;
  std::string_view ssh_name;
  const char* group;
  // Held as a function pointer because the EVP_sha functions cannot run in the constant expression
  // that fills kCurves.
  const EVP_MD* (*digest)();
  // Bytes per coordinate, rounded up: 521 bits fill 65 bytes and one more bit, hence 66.
  std::size_t field_bytes;
};

constexpr Curve kCurves[] = {
    {"ecdsa-sha2-nistp256", "nistp256", "P-256", EVP_sha256, 32},
    {"ecdsa-sha2-nistp384", "nistp384", "P-384", EVP_sha384, 48},
    {"ecdsa-sha2-nistp521", "nistp521", "P-521", EVP_sha512, 66},
};

const Curve* find_curve(std::string_view type) {
  for (const auto& c : kCurves) {
    if (c.type == type) return &c;
  }
  return nullptr;
}

std::size_t bit_length(std::span<const std::uint8_t> magnitude) {
  if (magnitude.empty()) return 0;
  // The bytes 1, 0, 1 (65537) give 2 * 8 + 1 = 17 bits. The result is exact only if the first byte
  // is not zero.
  return (magnitude.size() - 1) * 8 + static_cast<std::size_t>(std::bit_width(magnitude[0]));
}

using Result = std::pair<KeyMaterial, Error>;

Result fail(Error err) { return {KeyMaterial{}, std::move(err)}; }
Result fail(std::string message) { return fail(Error(std::move(message))); }
Result truncated() { return fail("ssh: truncated public key"); }

Result read_ed25519(Reader& r) {
  std::span<const std::uint8_t> raw;
  if (!r.string(raw)) return truncated();
  if (raw.size() != kEd25519KeyBytes) return fail("ssh: ED25519 public key has the wrong length");
  auto [pkey, err] = ed25519_public_key(raw);
  if (err) return fail(err);
  return {KeyMaterial{KeyKind::Ed25519, std::move(pkey)}, Error()};
}

Result read_ecdsa(const Curve& curve, Reader& r) {
  std::string curve_name;
  std::span<const std::uint8_t> point;
  if (!r.string(curve_name) || !r.string(point)) return truncated();
  // The curve is named both in the key type and in this field. The group is later taken from the
  // type's table row, so a differing name must stop here.
  if (curve_name != curve.ssh_name) {
    return fail("ssh: ECDSA curve " + curve_name + " does not match key type " + std::string(curve.type));
  }
  // 0x04 marks an uncompressed point, followed by x and y: 65 bytes in all for P-256 and 133 for
  // P-521. The size is tested first, so point[0] is not read from an empty span.
  if (point.size() != 1 + 2 * curve.field_bytes || point[0] != 0x04) {
    return fail("ssh: ECDSA public key is not an uncompressed point of its curve");
  }
  auto [pkey, err] = ecdsa_public_key(curve.group, point);
  if (err) return fail(err);
  return {KeyMaterial{KeyKind::Ecdsa, std::move(pkey), curve.digest(), curve.field_bytes}, Error()};
}

Result read_rsa(Reader& r) {
  std::span<const std::uint8_t> e, n;
  if (!r.mpint(e) || !r.mpint(n)) return truncated();
  const std::size_t bits = bit_length(n);
  // Both limits are inclusive. Testing them before the key is built avoids spending work on a huge
  // modulus.
  if (bits < kRsaMinBits || bits > kRsaMaxBits) {
    return fail("ssh: RSA modulus of " + std::to_string(bits) + " bits is refused");
  }
  // Fewer than 2 bits means 0 or 1. That test must stay first, because an empty exponent has
  // length 0 and back() on it would be undefined.
  if (bit_length(e) < 2 || bit_length(e) > kRsaMaxExponentBits || (e.back() & 1) == 0) {
    return fail("ssh: invalid RSA public exponent");
  }
  auto [pkey, err] = rsa_public_key(e, n);
  if (err) return fail(err);
  return {KeyMaterial{KeyKind::Rsa, std::move(pkey)}, Error()};
}

Error verify_ecdsa(const KeyMaterial& key, std::span<const std::uint8_t> data, std::span<const std::uint8_t> sig) {
  Reader r(sig);
  std::span<const std::uint8_t> rv, sv;
  if (!r.mpint(rv) || !r.mpint(sv) || !r.at_end()) return Error("ssh: malformed ECDSA signature");
  // Values shorter than the field are fine, since an mpint carries no leading zero bytes; longer
  // ones cannot belong to this curve.
  if (rv.size() > key.ecdsa_field_bytes || sv.size() > key.ecdsa_field_bytes) {
    return Error("ssh: malformed ECDSA signature");
  }
  auto [der, err] = ecdsa_signature_der(rv, sv);
  if (err) return err;
  return evp_verify(key.pkey.get(), key.ecdsa_digest, data, der);
}

Error verify_rsa(const KeyMaterial& key, const EVP_MD* digest, std::span<const std::uint8_t> data,
                 std::span<const std::uint8_t> sig) {
  // Some signers drop leading zero bytes of the signature; restore them.
  const auto modulus_bytes = static_cast<std::size_t>(EVP_PKEY_get_size(key.pkey.get()));
  // Must come before the subtraction below, which would otherwise wrap around to a huge size. With
  // a 256-byte modulus, a signature of 255 bytes gets one zero byte in front.
  if (sig.size() > modulus_bytes) return Error("ssh: RSA signature longer than the modulus");
  Bytes padded(modulus_bytes - sig.size(), 0);
  padded.insert(padded.end(), sig.begin(), sig.end());
  return evp_verify(key.pkey.get(), digest, data, padded);
}

}  // namespace

bool is_plain_key_type(std::string_view type) {
  // Accepts the same names as read_key_material, so a new key type has to be added in both; a new
  // curve needs only a row in kCurves.
  return type == "ssh-ed25519" || type == "ssh-rsa" || find_curve(type) != nullptr;
}

Result read_key_material(std::string_view type, Reader& r) {
  if (type == "ssh-ed25519") return read_ed25519(r);
  if (type == "ssh-rsa") return read_rsa(r);
  if (const Curve* curve = find_curve(type)) return read_ecdsa(*curve, r);
  return fail("ssh: unsupported key type " + std::string(type));
}

Error verify_signature_blob(const KeyMaterial& key, std::string_view algorithm, std::span<const std::uint8_t> data,
                            std::span<const std::uint8_t> blob) {
  Reader r(blob);
  std::string name;
  std::span<const std::uint8_t> sig;
  if (!r.string(name) || !r.string(sig) || !r.at_end()) return Error("ssh: malformed signature blob");
  // The caller passes the plain algorithm name, without a certificate suffix, and must have made
  // sure that it fits the key: the Ed25519 and ECDSA branches below do not look at it again.
  if (name != algorithm) {
    return Error("ssh: signature algorithm " + name + " does not match " + std::string(algorithm));
  }
  switch (key.kind) {
    case KeyKind::Ed25519:
      if (sig.size() != kEd25519SignatureBytes) return Error("ssh: ED25519 signature has the wrong length");
      return evp_verify(key.pkey.get(), nullptr, data, sig);
    case KeyKind::Ecdsa:
      return verify_ecdsa(key, data, sig);
    case KeyKind::Rsa:
      // An RSA key does not fix the digest, so the name decides. ssh-rsa, which stands for SHA-1,
      // matches neither line and is refused.
      if (name == "rsa-sha2-256") return verify_rsa(key, EVP_sha256(), data, sig);
      if (name == "rsa-sha2-512") return verify_rsa(key, EVP_sha512(), data, sig);
      return Error("ssh: RSA signature algorithm " + name + " is refused");
  }
  return Error("ssh: unsupported key");
}

}  // namespace ostrel::ssh
