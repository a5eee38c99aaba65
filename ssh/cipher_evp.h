// Owners for the libcrypto contexts that packet ciphers keep for the life of a
// key, so that no packet allocates.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>

namespace ostrel::ssh {

struct EvpCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct EvpMacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using EvpCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>;
using EvpMacCtx = std::unique_ptr<EVP_MAC_CTX, EvpMacCtxFree>;

// A context for the named libcrypto cipher ("AES-128-CTR", "ChaCha20", ...)
// keyed for one direction; `iv` may be empty when it is set per packet. Null
// when libcrypto refuses the algorithm or the key.
EvpCipherCtx new_cipher_ctx(const char* algorithm, bool encrypt, std::span<const std::uint8_t> key,
                            std::span<const std::uint8_t> iv);

// An unkeyed context for the named libcrypto MAC ("HMAC", "POLY1305"); null on failure.
EvpMacCtx new_mac_ctx(const char* algorithm);

// Runs `ctx` over `data` in place.
void crypt_in_place(EVP_CIPHER_CTX* ctx, std::uint8_t* data, std::size_t size);

// Sealing has no error path: the keys were checked when the cipher was made,
// so a libcrypto failure afterwards is a broken library and sending anything
// more could leak plaintext. It ends the process.
void require_crypto(int ok);

}  // namespace ostrel::ssh
