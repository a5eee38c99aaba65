/*
 * Tags packets with one libcrypto HMAC context, keyed once at creation and restarted for each
 * packet. Checking a tag recomputes it through the same context and a member buffer, so one object
 * must not serve two threads at once.
 */
#include "ssh/mac_hmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include "ssh/cipher_bytes.h"

namespace ostrel::ssh {

std::unique_ptr<PacketHmac> PacketHmac::create(std::size_t tag_size, std::span<const std::uint8_t> key) {
  const char* digest = tag_size == 32 ? "SHA256" : tag_size == 64 ? "SHA512" : nullptr;
  if (digest == nullptr) return nullptr;
  EvpMacCtx ctx = new_mac_ctx("HMAC");
  if (!ctx) return nullptr;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return nullptr;
  return std::unique_ptr<PacketHmac>(new PacketHmac(std::move(ctx), tag_size));
}

void PacketHmac::sign(std::uint32_t seq, std::span<const std::uint8_t> data, std::uint8_t* tag) {
  std::uint8_t seq_bytes[4];
  // Big-endian and fed ahead of the data: sequence number 1 enters as 00 00 00 01, so equal
  // packets at different positions get different tags.
  store_be32(seq_bytes, seq);
  std::size_t written = 0;
  // A null key restarts the MAC with the key already set.
  require_crypto(EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr));
  require_crypto(EVP_MAC_update(ctx_.get(), seq_bytes, sizeof seq_bytes));
  require_crypto(EVP_MAC_update(ctx_.get(), data.data(), data.size()));
  require_crypto(EVP_MAC_final(ctx_.get(), tag, &written, tag_size_));
}

bool PacketHmac::verify(std::uint32_t seq, std::span<const std::uint8_t> data, const std::uint8_t* tag) {
  // expected_ has 64 bytes, the larger of the two sizes create accepts.
  sign(seq, data, expected_.data());
  return CRYPTO_memcmp(expected_.data(), tag, tag_size_) == 0;
}

}  // namespace ostrel::ssh
