/*
 * Wraps the libcrypto calls that the packet ciphers share: building keyed contexts, transforming
 * bytes in place, and computing the HMAC over a packet. Failures while setting up come back as
 * null, so a cipher can be refused before use. Once a context is in use, a failure goes through
 * require_crypto and ends the process.
 */
#include "ssh/cipher/modes.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace ostrel::ssh {

// An empty `iv` leaves the IV unset; the AEAD modes pass none and set a nonce for each packet
// instead.
EvpCipherCtx new_cipher_ctx(const char* algorithm, bool encrypt, std::span<const std::uint8_t> key,
                            std::span<const std::uint8_t> iv) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, algorithm, nullptr);
  if (cipher == nullptr) return nullptr;
  EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
  // The key length is compared first because libcrypto reads as many bytes as the algorithm needs
  // and knows nothing of the span's size.
  bool ok = ctx != nullptr && static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher)) == key.size() &&
            EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0,
                               nullptr) == 1;
  EVP_CIPHER_free(cipher);  // the context keeps its own reference
  if (!ok) return nullptr;
  return ctx;
}

EvpMacCtx new_mac_ctx(const char* algorithm) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, algorithm, nullptr);
  if (mac == nullptr) return nullptr;
  EvpMacCtx ctx(EVP_MAC_CTX_new(mac));
  EVP_MAC_free(mac);
  return ctx;
}

void crypt_in_place(EVP_CIPHER_CTX* ctx, std::uint8_t* data, std::size_t size) {
  // The transport bounds packets far below INT_MAX.
  require_crypto(size <= static_cast<std::size_t>(std::numeric_limits<int>::max()));
  int out = 0;
  require_crypto(EVP_CipherUpdate(ctx, data, &out, data, static_cast<int>(size)));
}

// Aborts on anything but 1, since a half-advanced cipher or MAC context could not be kept in step
// with the peer.
void require_crypto(int ok) {
  if (ok == 1) return;
  std::fputs("fatal: libcrypto failed on a keyed packet cipher\n", stderr);
  std::abort();
}

std::unique_ptr<PacketHmac> PacketHmac::create(std::size_t tag_size, std::span<const std::uint8_t> key) {
  const char* digest = tag_size == 32 ? "SHA256" : tag_size == 64 ? "SHA512" : nullptr;
  if (digest == nullptr) return nullptr;
  EvpMacCtx ctx = new_mac_ctx("HMAC");
  if (!ctx) return nullptr;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end(),
  };
  // The key is set once here; sign relies on the context keeping it.
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return nullptr;
  return std::unique_ptr<PacketHmac>(new PacketHmac(std::move(ctx), tag_size));
}

// The sequence number goes in ahead of the data as four big-endian bytes, so 258 is hashed as 0,
// 0, 1, 2. `tag` needs room for tag_size_ bytes.
void PacketHmac::sign(std::uint32_t seq, std::span<const std::uint8_t> data, std::uint8_t* tag) {
  std::uint8_t seq_bytes[4];
  store_be32(seq_bytes, seq);
  std::size_t written = 0;
  // A null key restarts the MAC with the key already set.
  require_crypto(EVP_MAC_init(ctx_.get(), nullptr, 0, nullptr));
  require_crypto(EVP_MAC_update(ctx_.get(), seq_bytes, sizeof seq_bytes));
  require_crypto(EVP_MAC_update(ctx_.get(), data.data(), data.size()));
  require_crypto(EVP_MAC_final(ctx_.get(), tag, &written, tag_size_));
}

// Recomputes the tag into a member buffer and compares in constant time, so the time taken does
// not show how many bytes matched.
bool PacketHmac::verify(std::uint32_t seq, std::span<const std::uint8_t> data, const std::uint8_t* tag) {
  sign(seq, data, expected_.data());
  return CRYPTO_memcmp(expected_.data(), tag, tag_size_) == 0;
}

}  // namespace ostrel::ssh
