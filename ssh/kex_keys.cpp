#include "ssh/kex_keys.h"

#include <memory>

#include <openssl/crypto.h>

#include "ssh/wire/wire.h"

namespace ostrel::ssh {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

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

Bytes exchange_hash(const EVP_MD* md, const ExchangeHashInput& in, std::span<const std::uint8_t> shared_secret) {
  Writer w;
  w.string(in.client_identification).string(in.server_identification);
  w.string(in.client_kexinit).string(in.server_kexinit).string(in.host_key);
  w.string(in.client_public).string(in.server_public);
  Bytes k = secret_mpint(shared_secret);
  const WipeOnExit wipe_k(k);
  const std::span<const std::uint8_t> parts[] = {w.bytes(), k};
  return digest(md, parts);
}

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
  out.reserve((size + round - 1) / round * round);
  while (out.size() < size) {
    const std::span<const std::uint8_t> more[] = {k, hash, out};
    Bytes next = digest(md, more);
    const WipeOnExit wipe_next(next);
    if (next.empty()) {
      OPENSSL_cleanse(out.data(), out.size());
      return {};
    }
    out.insert(out.end(), next.begin(), next.end());
  }
  OPENSSL_cleanse(out.data() + size, out.size() - size);
  out.resize(size);
  return out;
}

}  // namespace ostrel::ssh
