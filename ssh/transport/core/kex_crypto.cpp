/*
 * Makes ephemeral keys, computes the shared secret K from the server's public value, and hashes K
 * into the exchange hash and the session keys. new_key_agreement maps a negotiated name to a
 * KeyAgreement, which also names the hash function that must go with it into exchange_hash and
 * derive_key. Those two encode K through secret_mpint and hash through digest, which reports
 * failure as an empty buffer instead of an Error, so callers have to check the size of what they
 * get.
 */
#include "ssh/transport/core/kex_crypto.h"

#include <array>
#include <cstdint>
#include <memory>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include "ssh/wire/wire.h"

namespace ostrel::ssh {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct GroupFree {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
// For points that hold a shared secret.
struct PointClearFree {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
// Clears as it frees, because the numbers held here include the private scalar, the random value
// it was reduced from and the shared x coordinate.
struct BnFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using SecretPoint = std::unique_ptr<EC_POINT, PointClearFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

// OpenSSL's account of why it refused the value is dropped where its failure
// becomes ours, so that it neither lingers in the thread's error queue nor
// gets blamed on a later call.
Error invalid_point() {
  ERR_clear_error();
  return Error("ssh: server's ephemeral public key is invalid");
}

// ORs every byte together without leaving early, so the running time does not tell where a
// secret's first non-zero byte is.
bool all_zero(std::span<const std::uint8_t> b) {
  std::uint8_t acc = 0;
  for (auto c : b) acc |= c;
  return acc == 0;
}

// Agreement over X25519, where private key, public value and shared secret are 32 bytes each.
// Objects come only from make, so one that reaches a caller has its key and public value set.
class X25519Agreement : public KeyAgreement {
 public:
  static std::pair<std::unique_ptr<KeyAgreement>, Error> make(RandomSource& random) {
    std::array<std::uint8_t, 32> secret{};
    if (!random.fill(secret)) return {nullptr, Error("ssh: random source failed")};
    auto a = std::unique_ptr<X25519Agreement>(new X25519Agreement);
    a->key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
    // The key object was built from these bytes, so the stack copy is wiped at once, before the
    // checks below can return.
    OPENSSL_cleanse(secret.data(), secret.size());
    std::size_t len = 32;
    a->public_.resize(len);
    if (!a->key_ || EVP_PKEY_get_raw_public_key(a->key_.get(), a->public_.data(), &len) != 1 || len != 32) {
      return {nullptr, Error("ssh: cannot make an X25519 key")};
    }
    return {std::move(a), Error()};
  }

  const Bytes& public_value() const override { return public_; }
  const EVP_MD* hash() const override { return EVP_sha256(); }

  std::pair<Bytes, Error> shared_secret(std::span<const std::uint8_t> server_public) const override {
    if (server_public.size() != 32) return {{}, invalid_point()};
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, server_public.data(), server_public.size()));
    PkeyCtx ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    Bytes secret(32);
    std::size_t len = secret.size();
    // The checks stop at the first failure, so a null peer or context is never used. On a failure
    // at any point the buffer may hold part of a secret and is wiped before returning.
    if (!peer || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != secret.size() || all_zero(secret)) {
      // A low-order point gives the all-zero secret (RFC 8731 section 3).
      OPENSSL_cleanse(secret.data(), secret.size());
      return {{}, invalid_point()};
    }
    return {std::move(secret), {}};
  }

 private:
  X25519Agreement() = default;
  Pkey key_;
  Bytes public_;
};

// Agreement over a NIST curve. The hash function is passed in with the curve, and the length of
// our own encoded public value later serves as the length required of the server's.
class EcdhAgreement : public KeyAgreement {
 public:
  static std::pair<std::unique_ptr<KeyAgreement>, Error> make(int nid, const EVP_MD* md, RandomSource& random) {
    auto a = std::unique_ptr<EcdhAgreement>(new EcdhAgreement);
    a->md_ = md;
    a->group_.reset(EC_GROUP_new_by_curve_name(nid));
    BnCtx bn_ctx(BN_CTX_new());
    if (!a->group_ || !bn_ctx) return {nullptr, Error("ssh: cannot set up ECDH")};
    // The order belongs to the group, so it is not freed here and stays valid while the group
    // lives.
    const BIGNUM* order = EC_GROUP_get0_order(a->group_.get());
    // Eight spare bytes make the reduction's bias negligible.
    Bytes seed(static_cast<std::size_t>(BN_num_bytes(order)) + 8);
    if (!random.fill(seed)) return {nullptr, Error("ssh: random source failed")};
    // The scalar is this big-endian number modulo the group order. For P-256 the order has 32
    // bytes, so 40 random bytes are reduced. A zero result is refused below, since it would put
    // the public point at infinity.
    Bn raw(BN_bin2bn(seed.data(), static_cast<int>(seed.size()), nullptr));
    OPENSSL_cleanse(seed.data(), seed.size());
    a->private_.reset(BN_new());
    a->public_point_.reset(EC_POINT_new(a->group_.get()));
    if (!raw || !a->private_ || !a->public_point_ ||
        BN_nnmod(a->private_.get(), raw.get(), order, bn_ctx.get()) != 1 || BN_is_zero(a->private_.get()) ||
        EC_POINT_mul(a->group_.get(), a->public_point_.get(), a->private_.get(), nullptr, nullptr, bn_ctx.get()) !=
            1) {
      return {nullptr, Error("ssh: cannot make an ECDH key")};
    }
    // With a null buffer the call only reports the encoded length: 65 bytes for P-256, a form byte
    // and two coordinates of 32. The second call writes the point and must give the same length.
    const std::size_t len = EC_POINT_point2oct(a->group_.get(), a->public_point_.get(),
                                               POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, bn_ctx.get());
    a->public_.resize(len);
    if (len == 0 || EC_POINT_point2oct(a->group_.get(), a->public_point_.get(), POINT_CONVERSION_UNCOMPRESSED,
                                       a->public_.data(), len, bn_ctx.get()) != len) {
      return {nullptr, Error("ssh: cannot make an ECDH key")};
    }
    return {std::move(a), Error()};
  }

  const Bytes& public_value() const override { return public_; }
  const EVP_MD* hash() const override { return md_; }

  std::pair<Bytes, Error> shared_secret(std::span<const std::uint8_t> server_public) const override {
    // Only the uncompressed form, as RFC 5656 section 4 asks of the server.
    if (server_public.size() != public_.size() || server_public[0] != POINT_CONVERSION_UNCOMPRESSED) {
      return {{}, invalid_point()};
    }
    BnCtx bn_ctx(BN_CTX_new());
    Point peer(EC_POINT_new(group_.get()));
    SecretPoint product(EC_POINT_new(group_.get()));
    Bn x(BN_new());
    // Running out of memory is our own failure, so it is not reported as a bad key from the
    // server.
    if (!bn_ctx || !peer || !product || !x) return {{}, Error("ssh: out of memory")};
    // The NIST curves have cofactor 1: a point on the curve other than
    // infinity lies in the prime-order group.
    if (EC_POINT_oct2point(group_.get(), peer.get(), server_public.data(), server_public.size(), bn_ctx.get()) !=
            1 ||
        EC_POINT_is_at_infinity(group_.get(), peer.get()) ||
        EC_POINT_is_on_curve(group_.get(), peer.get(), bn_ctx.get()) != 1) {
      return {{}, invalid_point()};
    }
    // Multiplies the server's point by our private scalar; the null third argument leaves the
    // generator out. Infinity is refused because it has no x coordinate to use as K.
    if (EC_POINT_mul(group_.get(), product.get(), nullptr, peer.get(), private_.get(), bn_ctx.get()) != 1 ||
        EC_POINT_is_at_infinity(group_.get(), product.get()) ||
        EC_POINT_get_affine_coordinates(group_.get(), product.get(), x.get(), nullptr, bn_ctx.get()) != 1) {
      return {{}, invalid_point()};
    }
    // BN_num_bytes leaves out leading zeros, so this can be shorter than the field size, while the
    // X25519 secret is always 32 bytes. secret_mpint strips leading zeros, so both lead to the
    // same encoding.
    Bytes secret(static_cast<std::size_t>(BN_num_bytes(x.get())));
    BN_bn2bin(x.get(), secret.data());
    return {std::move(secret), {}};
  }

 private:
  EcdhAgreement() = default;
  const EVP_MD* md_ = nullptr;
  Group group_;
  Bn private_;
  Point public_point_;
  Bytes public_;
};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Hashes the parts as if they were one string, so callers need not join secret and public data in
// a buffer. Once a step fails, ok stays false and the later steps are skipped.
Bytes digest(const EVP_MD* md, std::span<const std::span<const std::uint8_t>> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int len = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
  for (const auto& part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == out.size();
  // Hashing in memory fails only when the library cannot allocate; an empty
  // hash then fails the signature check and with it the key exchange.
  if (!ok) out.clear();
  return out;
}

// K encoded as an mpint, built in one allocation so that no copy of it is left
// behind in a buffer that grew; the caller wipes the result.
Bytes secret_mpint(std::span<const std::uint8_t> magnitude) {
  while (!magnitude.empty() && magnitude[0] == 0) magnitude = magnitude.subspan(1);
  // An mpint is signed, so a top bit that is set needs a zero byte before it. The magnitude 00 80
  // 01 loses its leading zero and becomes 00 00 00 03 00 80 01; a zero value becomes four zero
  // bytes of length.
  const bool pad = !magnitude.empty() && (magnitude[0] & 0x80);
  const auto length = static_cast<std::uint32_t>(magnitude.size() + (pad ? 1 : 0));
  Bytes out;
  out.reserve(4 + length);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
  if (pad) out.push_back(0);
  out.insert(out.end(), magnitude.begin(), magnitude.end());
  return out;
}

}  // namespace

// Keep this list in step with new_key_agreement: configuration and negotiation filter names
// through it, and a name accepted here but not handled there would fail only after both sides had
// agreed on it.
bool kex_supported(std::string_view name) {
  return name == "curve25519-sha256" || name == "curve25519-sha256@libssh.org" || name == "ecdh-sha2-nistp256" ||
         name == "ecdh-sha2-nistp384" || name == "ecdh-sha2-nistp521";
}

// The hash is tied to the method name: SHA-256 for curve25519 and nistp256, SHA-384 for nistp384,
// SHA-512 for nistp521. Both curve25519 names mean the same agreement.
std::pair<std::unique_ptr<KeyAgreement>, Error> new_key_agreement(std::string_view name, RandomSource& random) {
  if (name == "curve25519-sha256" || name == "curve25519-sha256@libssh.org") return X25519Agreement::make(random);
  if (name == "ecdh-sha2-nistp256") return EcdhAgreement::make(NID_X9_62_prime256v1, EVP_sha256(), random);
  if (name == "ecdh-sha2-nistp384") return EcdhAgreement::make(NID_secp384r1, EVP_sha384(), random);
  if (name == "ecdh-sha2-nistp521") return EcdhAgreement::make(NID_secp521r1, EVP_sha512(), random);
  return {nullptr, Error("ssh: unsupported key exchange \"" + std::string(name) + "\"")};
}

// The order of the fields is fixed by the protocol. The server signs its own hash of them, so one
// field changed or out of place makes the signature check fail.
Bytes exchange_hash(const EVP_MD* md, const ExchangeHashInput& in, std::span<const std::uint8_t> shared_secret) {
  Writer w;
  w.string(in.client_identification).string(in.server_identification);
  w.string(in.client_kexinit).string(in.server_kexinit).string(in.host_key);
  w.string(in.client_public).string(in.server_public);
  // K comes last in the hash and is passed as a part of its own, so it never enters the Writer's
  // buffer and the local copy can be wiped on return.
  Bytes k = secret_mpint(shared_secret);
  const WipeOnExit wipe_k(k);
  const std::span<const std::uint8_t> parts[] = {w.bytes(), k};
  return digest(md, parts);
}

// Gives exactly `size` bytes, or an empty buffer when hashing fails. A caller that asks for a
// positive size can therefore detect failure by comparing sizes.
Bytes derive_key(const EVP_MD* md, std::span<const std::uint8_t> shared_secret, std::span<const std::uint8_t> hash,
                 char letter, std::span<const std::uint8_t> session_id, std::size_t size) {
  Bytes k = secret_mpint(shared_secret);
  const WipeOnExit wipe_k(k);
  const std::uint8_t x = static_cast<std::uint8_t>(letter);
  const std::span<const std::uint8_t> first[] = {k, hash, std::span(&x, 1), session_id};
  Bytes out = digest(md, first);
  if (out.empty()) return out;
  // Room for every round up front: a buffer that grew would free a copy of
  // the key unwiped.
  const std::size_t round = out.size();
  // Rounds size up to whole digests. With SHA-256 and a size of 40, (40 + 31) / 32 * 32 gives 64:
  // the first digest plus one round of the loop.
  out.reserve((size + round - 1) / round * round);
  while (out.size() < size) {
    // Each further round hashes all the output so far, not just the last digest.
    const std::span<const std::uint8_t> more[] = {k, hash, out};
    Bytes next = digest(md, more);
    const WipeOnExit wipe_next(next);
    if (next.empty()) {
      OPENSSL_cleanse(out.data(), out.size());
      return {};
    }
    out.insert(out.end(), next.begin(), next.end());
  }
  // Wipes the surplus before it is cut off, because resize leaves the bytes in memory. For 40
  // bytes out of 64 that is the last 24.
  OPENSSL_cleanse(out.data() + size, out.size() - size);
  out.resize(size);
  return out;
}

}  // namespace ostrel::ssh
