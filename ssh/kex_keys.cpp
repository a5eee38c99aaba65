#include "ssh/kex_keys.h"

#include <memory>

#include "ssh/wire.h"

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

Bytes mpint(std::span<const std::uint8_t> magnitude) { return Writer().mpint(magnitude).take(); }

}  // namespace

Bytes exchange_hash(const EVP_MD* md, const ExchangeHashInput& in, std::span<const std::uint8_t> shared_secret) {
  Writer w;
  w.string(in.client_identification).string(in.server_identification);
  w.string(in.client_kexinit).string(in.server_kexinit).string(in.host_key);
  w.string(in.client_public).string(in.server_public).mpint(shared_secret);
  const std::span<const std::uint8_t> parts[] = {w.bytes()};
  return digest(md, parts);
}

Bytes derive_key(const EVP_MD* md, std::span<const std::uint8_t> shared_secret, std::span<const std::uint8_t> hash,
                 char letter, std::span<const std::uint8_t> session_id, std::size_t size) {
  const Bytes k = mpint(shared_secret);
  const std::uint8_t x = static_cast<std::uint8_t>(letter);
  const std::span<const std::uint8_t> first[] = {k, hash, std::span(&x, 1), session_id};
  Bytes out = digest(md, first);
  while (!out.empty() && out.size() < size) {
    const std::span<const std::uint8_t> more[] = {k, hash, out};
    const Bytes next = digest(md, more);
    if (next.empty()) return {};
    out.insert(out.end(), next.begin(), next.end());
  }
  out.resize(out.empty() ? 0 : size);
  return out;
}

}  // namespace ostrel::ssh
