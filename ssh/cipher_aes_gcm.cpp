// AES-GCM packets: the length travels in the clear as additional data, the
// rest is encrypted, and a 16-byte tag follows. The 12-byte nonce is a 4-byte
// fixed field and a 64-bit invocation counter that steps once per packet, so
// the sequence number plays no part.
#include "ssh/cipher_aes_gcm.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>

#include "ssh/cipher_bytes.h"
#include "ssh/cipher_evp.h"

namespace ostrel::ssh {
namespace {

constexpr std::size_t kTagSize = 16;
constexpr std::size_t kNonceSize = 12;

class AesGcmCipher final : public PacketCipher {
 public:
  AesGcmCipher(EvpCipherCtx ctx, std::span<const std::uint8_t> iv) : ctx_(std::move(ctx)) {
    std::memcpy(nonce_.data(), iv.data(), kNonceSize);
  }

  std::size_t block_size() const override { return 16; }
  std::size_t tag_size() const override { return kTagSize; }
  bool length_excluded_from_alignment() const override { return true; }

  void seal_in_place(std::uint32_t, std::span<std::uint8_t> packet) override {
    require_crypto(packet.size() >= 4 + kTagSize);
    const std::size_t size = packet.size() - kTagSize;
    start_packet();
    crypt_packet(packet.data(), size);
    require_crypto(EVP_CipherFinal_ex(ctx_.get(), final_block_.data(), &unused_));
    require_crypto(EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, packet.data() + size));
  }

  std::size_t length_prefix_size() const override { return 4; }
  std::uint32_t peek_length(std::uint32_t, std::span<const std::uint8_t> prefix) override {
    return clear_length(prefix);
  }

  Error open_in_place(std::uint32_t, std::span<std::uint8_t> packet) override {
    if (packet.size() < 4 + kTagSize) return Error("packet too short");
    const std::size_t size = packet.size() - kTagSize;
    start_packet();
    require_crypto(EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, packet.data() + size));
    crypt_packet(packet.data(), size);
    // GCM can only check the tag once the whole body has gone through; the
    // final step compares in constant time, and a forged packet's plaintext
    // is wiped before anyone can see it.
    if (EVP_CipherFinal_ex(ctx_.get(), final_block_.data(), &unused_) != 1) {
      OPENSSL_cleanse(packet.data() + 4, size - 4);
      return Error("packet authentication failed");
    }
    return {};
  }

 private:
  void start_packet() {
    require_crypto(EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce_.data(), -1));
    // Big-endian increment of the invocation counter, wrapping within its 64 bits.
    for (std::size_t i = kNonceSize; i-- > 4;) {
      if (++nonce_[i] != 0) break;
    }
  }

  void crypt_packet(std::uint8_t* packet, std::size_t size) {
    require_crypto(EVP_CipherUpdate(ctx_.get(), nullptr, &unused_, packet, 4));
    crypt_in_place(ctx_.get(), packet + 4, size - 4);
  }

  EvpCipherCtx ctx_;
  std::array<std::uint8_t, kNonceSize> nonce_{};
  std::array<std::uint8_t, 16> final_block_{};  // GCM writes nothing here; libcrypto wants a buffer
  int unused_ = 0;
};

}  // namespace

std::unique_ptr<PacketCipher> new_aes_gcm_cipher(bool encrypt, std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> iv) {
  if (iv.size() != kNonceSize) return nullptr;
  auto ctx = new_cipher_ctx(key.size() == 32 ? "AES-256-GCM" : "AES-128-GCM", encrypt, key, {});
  if (!ctx) return nullptr;
  return std::make_unique<AesGcmCipher>(std::move(ctx), iv);
}

}  // namespace ostrel::ssh
