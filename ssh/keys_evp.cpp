/*
 * Builds OpenSSL public keys from raw key fields and checks signatures with them. ECDSA and RSA
 * fields are collected in a parameter builder that from_params turns into a key, while Ed25519
 * keys are made directly from their raw bytes. An ECDSA signature first goes through
 * ecdsa_signature_der, since evp_verify expects DER for that kind. OpenSSL objects sit in smart
 * pointers, so early returns release them.
 */
#include "ssh/keys_evp.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

namespace ostrel::ssh {
namespace {

// One deleter with an overload per OpenSSL type, so Owned picks the right free function at compile
// time and a type without an overload does not compile.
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

Owned<BIGNUM> to_bignum(std::span<const std::uint8_t> magnitude) {
  // The bytes are read as big-endian and unsigned, so a set top bit does not make the number
  // negative. A failed allocation gives null, which the callers test for.
  return Owned<BIGNUM>(BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), nullptr));
}

std::pair<EvpPkey, Error> from_params(const char* algorithm, OSSL_PARAM_BLD* build) {
  // The builder holds only references to what was pushed, so the caller's strings and BIGNUMs must
  // still be alive at this call.
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(build));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    // OpenSSL's error queue belongs to the thread; entries left behind could be taken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    return {nullptr, Error(std::string("ssh: invalid ") + algorithm + " public key")};
  }
  return {EvpPkey(key), Error()};
}

}  // namespace

std::pair<EvpPkey, Error> ed25519_public_key(std::span<const std::uint8_t> raw) {
  EvpPkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
  if (!key) {
    ERR_clear_error();
    return {nullptr, Error("ssh: invalid ED25519 public key")};
  }
  return {std::move(key), Error()};
}

std::pair<EvpPkey, Error> ecdsa_public_key(const char* group, std::span<const std::uint8_t> point) {
  Owned<OSSL_PARAM_BLD> build(OSSL_PARAM_BLD_new());
  // The size 0 after the group name tells OpenSSL to measure the string itself.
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

std::pair<EvpPkey, Error> rsa_public_key(std::span<const std::uint8_t> e, std::span<const std::uint8_t> n) {
  Owned<OSSL_PARAM_BLD> build(OSSL_PARAM_BLD_new());
  auto bn_e = to_bignum(e);
  auto bn_n = to_bignum(n);
  if (!build || !bn_e || !bn_n || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    return {nullptr, Error("ssh: out of memory")};
  }
  return from_params("RSA", build.get());
}

std::pair<Bytes, Error> ecdsa_signature_der(std::span<const std::uint8_t> r, std::span<const std::uint8_t> s) {
  Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
  auto bn_r = to_bignum(r);
  auto bn_s = to_bignum(s);
  // Ownership passes to sig only if this succeeds. Releasing the numbers earlier would leak them
  // on failure, and not releasing them afterwards would free them twice.
  if (!sig || !bn_r || !bn_s || ECDSA_SIG_set0(sig.get(), bn_r.get(), bn_s.get()) != 1) {
    return {{}, Error("ssh: out of memory")};
  }
  bn_r.release();  // owned by sig now
  bn_s.release();
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer, which OPENSSL_free must release after the copy.
  // For r = 1 and s = 1 the output is 30 06 02 01 01 02 01 01.
  const int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return {{}, Error("ssh: cannot encode ECDSA signature")};
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return {std::move(out), Error()};
}

Error evp_verify(EVP_PKEY* key, const EVP_MD* digest, std::span<const std::uint8_t> data,
                 std::span<const std::uint8_t> signature) {
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, digest, nullptr, key) != 1) {
    ERR_clear_error();
    return Error("ssh: cannot set up signature verification");
  }
  // Only 1 means a match; a mismatch gives 0 and other errors may give a negative value, so a
  // plain truth test would accept those. Ed25519 needs the whole message in one call.
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) != 1) {
    ERR_clear_error();
    return Error("ssh: signature does not verify");
  }
  return Error();
}

}  // namespace ostrel::ssh
