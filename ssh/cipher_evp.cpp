/*
 * Builds libcrypto cipher and MAC contexts and runs data through them. Failures split in two:
 * during setup they come back as null, but once a context is in use, crypt_in_place hands them to
 * require_crypto, which aborts.
 */
#include "ssh/cipher_evp.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace ostrel::ssh {

EvpCipherCtx new_cipher_ctx(const char* algorithm, bool encrypt, std::span<const std::uint8_t> key,
                            std::span<const std::uint8_t> iv) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, algorithm, nullptr);
  if (cipher == nullptr) return nullptr;
  EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
  // The key length is compared first because the init call takes a bare pointer and reads as many
  // bytes as the cipher needs, so a shorter span would be read past its end.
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

void require_crypto(int ok) {
  if (ok == 1) return;
  std::fputs("fatal: libcrypto failed on a keyed packet cipher\n", stderr);
  std::abort();
}

}  // namespace ostrel::ssh
