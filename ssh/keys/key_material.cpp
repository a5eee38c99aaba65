/*
 * Turns the key fields of an SSH blob into OpenSSL public keys and checks signature blobs against
 * them. read_key_material picks a reader by type name; the reader checks lengths and ranges before
 * an OpenSSL builder makes the key, and the ECDSA reader also records the curve's digest and
 * coordinate width. verify_signature_blob later uses those two values: it matches the algorithm
 * name in the blob, branches on the key kind, brings ECDSA and RSA signatures into the form
 * OpenSSL expects and ends in evp_verify.
 */
#include "ssh/keys/key_material.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include <bit>

namespace ostrel::ssh {
namespace {

// OpenSSL glue: public keys built from their wire fields, signature checks.

struct Free {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// An empty magnitude gives the number zero, not null, so callers treat null as a failed
// allocation.
Owned<BIGNUM> to_bignum(std::span<const std::uint8_t> magnitude) {
  return Owned<BIGNUM>(BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), nullptr));
}

std::pair<EvpPkey, Error> from_params(const char* algorithm, OSSL_PARAM_BLD* build) {
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(build));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    // OpenSSL's error queue belongs to the thread and outlives this call; an entry left behind
    // could be taken for the failure of a later, unrelated operation.
    ERR_clear_error();
    return {nullptr, Error(std::string("ssh: invalid ") + algorithm + " public key")};
  }
  return {EvpPkey(key), Error()};
}

std::pair<EvpPkey, Error> ed25519_public_key(std::span<const std::uint8_t> raw) {
  EvpPkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
  if (!key) {
    ERR_clear_error();
    return {nullptr, Error("ssh: invalid ED25519 public key")};
  }
  return {std::move(key), Error()};
}

// `group` is OpenSSL's curve name ("P-384"); `point` the uncompressed point.
// The point is checked to lie on the curve.
std::pair<EvpPkey, Error> ecdsa_public_key(const char* group, std::span<const std::uint8_t> point) {
  Owned<OSSL_PARAM_BLD> build(OSSL_PARAM_BLD_new());
  // The size 0 makes OpenSSL measure `group` with strlen. The builder keeps pointers to both
  // values, so they must stay valid until from_params has converted them.
  if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return {nullptr, Error("ssh: out of memory")};
  }
  auto [key, err] = from_params("EC", build.get());
  if (err) return {nullptr, err};
  // Decoding already refuses points off the curve; the full check also
  // refuses the point at infinity and points outside the prime-order group.
  Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return {nullptr, Error("ssh: ECDSA public key is not a valid curve point")};
  }
  return {std::move(key), Error()};
}

// `e` and `n` are big-endian magnitudes.
std::pair<EvpPkey, Error> rsa_public_key(std::span<const std::uint8_t> e, std::span<const std::uint8_t> n) {
  Owned<OSSL_PARAM_BLD> build(OSSL_PARAM_BLD_new());
  // The builder refers to these numbers without taking them over. They must live until from_params
  // returns, and are then freed here.
  auto bn_e = to_bignum(e);
  auto bn_n = to_bignum(n);
  if (!build || !bn_e || !bn_n || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    return {nullptr, Error("ssh: out of memory")};
  }
  return from_params("RSA", build.get());
}

// DER encoding of an ECDSA signature (r, s), as EVP verification wants it.
std::pair<Bytes, Error> ecdsa_signature_der(std::span<const std::uint8_t> r, std::span<const std::uint8_t> s) {
  Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
  auto bn_r = to_bignum(r);
  auto bn_s = to_bignum(s);
  // ECDSA_SIG_set0 takes over both numbers only when it succeeds. Until then they stay owned here,
  // so a failure frees them once; without the releases that follow, a success would free them
  // twice.
  if (!sig || !bn_r || !bn_s || ECDSA_SIG_set0(sig.get(), bn_r.get(), bn_s.get()) != 1) {
    return {{}, Error("ssh: out of memory")};
  }
  bn_r.release();  // owned by sig now
  bn_s.release();
  // A null pointer asks i2d_ECDSA_SIG to allocate the buffer itself, which is why it has to go
  // back through OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return {{}, Error("ssh: cannot encode ECDSA signature")};
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return {std::move(out), Error()};
}

// One-shot verification; `digest` is null for Ed25519.
Error evp_verify(EVP_PKEY* key, const EVP_MD* digest, std::span<const std::uint8_t> data,
                 std::span<const std::uint8_t> signature) {
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, digest, nullptr, key) != 1) {
    ERR_clear_error();
    return Error("ssh: cannot set up signature verification");
  }
  // Only 1 means a valid signature: a mismatch gives 0 and other errors can give a negative value,
  // which a plain truth test would accept.
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) != 1) {
    ERR_clear_error();
    return Error("ssh: signature does not verify");
  }
  return Error();
}

// The key types and their fields.

constexpr std::size_t kEd25519KeyBytes = 32;
constexpr std::size_t kEd25519SignatureBytes = 64;

// One supported ECDSA key type. `type` is compared with the blob's type name, `ssh_name` with the
// curve name repeated among the key fields, and `group` goes to OpenSSL. `digest` is a function
// pointer because the EVP getters cannot run at compile time, and the table is constexpr.
struct Curve {
  std::string_view type;
  std::string_view ssh_name;
  const char* group;
  const EVP_MD* (*digest)();
  std::size_t field_bytes;
};

// Coordinates are rounded up to whole bytes: 521 bits need 66, since 65 bytes hold only 520.
constexpr Curve kCurves[] = {
    {"ecdsa-sha2-nistp256", "nistp256", "P-256", EVP_sha256, 32},
    {"ecdsa-sha2-nistp384", "nistp384", "P-384", EVP_sha384, 48},
    {"ecdsa-sha2-nistp521", "nistp521", "P-521", EVP_sha512, 66},
};

// The result points into the static table, so it never dangles; null means the type is not an
// ECDSA type listed there.
const Curve* find_curve(std::string_view type) {
  for (const auto& c : kCurves) {
    if (c.type == type) return &c;
  }
  return nullptr;
}

// Exact only when the first byte is nonzero. The bytes 01 00 01 give 2 * 8 + 1 = 17, while 00 01
// would give 8 instead of 1.
std::size_t bit_length(std::span<const std::uint8_t> magnitude) {
  if (magnitude.empty()) return 0;
  return (magnitude.size() - 1) * 8 + static_cast<std::size_t>(std::bit_width(magnitude[0]));
}

using Result = std::pair<KeyMaterial, Error>;

// A failed result carries a KeyMaterial with a null `pkey`, so callers must look at the error
// before using the key.
Result fail(Error err) { return {KeyMaterial{}, std::move(err)}; }
Result fail(std::string message) { return fail(Error(std::move(message))); }
Result truncated_key() { return fail("ssh: truncated public key"); }

Result read_ed25519(Reader& r) {
  std::span<const std::uint8_t> raw;
  if (!r.string(raw)) return truncated_key();
  if (raw.size() != kEd25519KeyBytes) return fail("ssh: ED25519 public key has the wrong length");
  auto [pkey, err] = ed25519_public_key(raw);
  if (err) return fail(err);
  return {KeyMaterial{KeyKind::Ed25519, std::move(pkey)}, Error()};
}

Result read_ecdsa(const Curve& curve, Reader& r) {
  std::string curve_name;
  std::span<const std::uint8_t> point;
  if (!r.string(curve_name) || !r.string(point)) return truncated_key();
  // The curve is named twice, in the key type and again in this field, and the two must agree
  // because the type alone selects the table row.
  if (curve_name != curve.ssh_name) {
    return fail("ssh: ECDSA curve " + curve_name + " does not match key type " + std::string(curve.type));
  }
  // An uncompressed point is the byte 04 followed by both coordinates: 1 + 2 * 32 = 65 bytes for
  // P-256, 133 for P-521. Testing the size first also keeps point[0] from reading an empty span.
  if (point.size() != 1 + 2 * curve.field_bytes || point[0] != 0x04) {
    return fail("ssh: ECDSA public key is not an uncompressed point of its curve");
  }
  auto [pkey, err] = ecdsa_public_key(curve.group, point);
  if (err) return fail(err);
  return {KeyMaterial{KeyKind::Ecdsa, std::move(pkey), curve.digest(), curve.field_bytes}, Error()};
}

Result read_rsa(Reader& r) {
  std::span<const std::uint8_t> e, n;
  // The exponent comes before the modulus on the wire.
  if (!r.mpint(e) || !r.mpint(n)) return truncated_key();
  const std::size_t bits = bit_length(n);
  // Both limits are inclusive, and the upper one bounds the work a peer's key can cause. A
  // 256-byte modulus with its top bit set has 255 * 8 + 8 = 2048 bits and just passes.
  if (bits < kRsaMinBits || bits > kRsaMaxBits) {
    return fail("ssh: RSA modulus of " + std::to_string(bits) + " bits is refused");
  }
  // Two bits or more and an odd last byte mean an exponent of at least 3; 65537, with 17 bits,
  // passes. The length test must stay first, because e.back() is undefined on an empty span.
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
  // Both numbers of a valid signature lie below the group order, which is no wider than a
  // coordinate on these curves, so a longer value can be refused before any conversion.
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
  // This test must precede the subtraction, which is unsigned and would wrap for a longer
  // signature. With a 256-byte modulus, a 255-byte signature gets one zero byte in front.
  if (sig.size() > modulus_bytes) return Error("ssh: RSA signature longer than the modulus");
  Bytes padded(modulus_bytes - sig.size(), 0);
  padded.insert(padded.end(), sig.begin(), sig.end());
  return evp_verify(key.pkey.get(), digest, data, padded);
}

}  // namespace

// Must accept the same names as read_key_material, since the parser asks here first and then
// dispatches there.
bool is_plain_key_type(std::string_view type) {
  return type == "ssh-ed25519" || type == "ssh-rsa" || find_curve(type) != nullptr;
}

// `r` must stand at the first key field. On success it is left just behind the last one, so the
// caller can read on or check for trailing bytes.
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
  if (name != algorithm) {
    return Error("ssh: signature algorithm " + name + " does not match " + std::string(algorithm));
  }
  // Only the RSA branch looks at the name again, to choose the digest. For the other kinds the
  // caller must already have matched `algorithm` to the key, as ParsedKey::verify does.
  switch (key.kind) {
    case KeyKind::Ed25519:
      if (sig.size() != kEd25519SignatureBytes) return Error("ssh: ED25519 signature has the wrong length");
      return evp_verify(key.pkey.get(), nullptr, data, sig);
    case KeyKind::Ecdsa:
      return verify_ecdsa(key, data, sig);
    case KeyKind::Rsa:
      if (name == "rsa-sha2-256") return verify_rsa(key, EVP_sha256(), data, sig);
      if (name == "rsa-sha2-512") return verify_rsa(key, EVP_sha512(), data, sig);
      // An RSA signature named "ssh-rsa" ends here, as does every name but the two SHA-2 ones.
      return Error("ssh: RSA signature algorithm " + name + " is refused");
  }
  // Reached only if `kind` holds a value outside the enumeration.
  return Error("ssh: unsupported key");
}

}  // namespace ostrel::ssh
