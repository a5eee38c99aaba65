// The AEAD modes, which carry their own 16-byte tag.
//
// AES-GCM packets: the length travels in the clear as additional data, the
// rest is encrypted, and a 16-byte tag follows. The 12-byte nonce is a 4-byte
// fixed field and a 64-bit invocation counter that steps once per packet, so
// the sequence number plays no part.
//
// ChaCha20-Poly1305 packets: the length is encrypted on its own with the second
// half of the key so that it can be read before the rest arrives; the payload
// key's block 0 gives the one-time Poly1305 key and the body starts at block 1.
// The nonce is the sequence number. The tag covers the encrypted length and
// body, and is checked before anything is decrypted.
#include "ssh/cipher/modes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace ostrel::ssh {
namespace {

constexpr std::size_t kTagSize = 16;
constexpr std::size_t kNonceSize = 12;  // AES-GCM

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

constexpr std::size_t kHalfKey = 32;

class ChaChaPolyCipher final : public PacketCipher {
 public:
  ChaChaPolyCipher(EvpCipherCtx body, EvpCipherCtx length, EvpMacCtx poly)
      : body_(std::move(body)), length_(std::move(length)), poly_(std::move(poly)) {}

  ~ChaChaPolyCipher() override { OPENSSL_cleanse(poly_key_.data(), poly_key_.size()); }

  std::size_t block_size() const override { return 8; }
  std::size_t tag_size() const override { return kTagSize; }
  bool length_excluded_from_alignment() const override { return true; }

  void seal_in_place(std::uint32_t seq, std::span<std::uint8_t> packet) override {
    require_crypto(packet.size() >= 4 + kTagSize);
    const std::size_t size = packet.size() - kTagSize;
    crypt_length(seq, packet.data());
    start_body(seq);
    crypt_in_place(body_.get(), packet.data() + 4, size - 4);
    compute_tag(packet.data(), size, packet.data() + size);
  }

  std::size_t length_prefix_size() const override { return 4; }
  std::uint32_t peek_length(std::uint32_t seq, std::span<const std::uint8_t> prefix) override {
    if (prefix.size() < 4) return kUnreadableLength;
    std::array<std::uint8_t, 4> length;
    std::copy_n(prefix.begin(), 4, length.begin());
    crypt_length(seq, length.data());
    return load_be32(length.data());
  }

  Error open_in_place(std::uint32_t seq, std::span<std::uint8_t> packet) override {
    if (packet.size() < 4 + kTagSize) return Error("packet too short");
    const std::size_t size = packet.size() - kTagSize;
    start_body(seq);
    std::array<std::uint8_t, kTagSize> expected;
    compute_tag(packet.data(), size, expected.data());
    if (CRYPTO_memcmp(expected.data(), packet.data() + size, kTagSize) != 0) {
      return Error("packet authentication failed");
    }
    crypt_in_place(body_.get(), packet.data() + 4, size - 4);
    crypt_length(seq, packet.data());
    return {};
  }

 private:
  // libcrypto's ChaCha20 IV is a 32-bit little-endian block counter and a
  // 96-bit nonce; this mode wants a 64-bit counter and a 64-bit big-endian
  // sequence number, which lays out the same bytes while the counter stays
  // below 2^32 blocks.
  static std::array<std::uint8_t, 16> iv_for(std::uint32_t seq) {
    std::array<std::uint8_t, 16> iv{};
    store_be32(iv.data() + 12, seq);
    return iv;
  }

  void crypt_length(std::uint32_t seq, std::uint8_t* length) {
    const auto iv = iv_for(seq);
    require_crypto(EVP_CipherInit_ex(length_.get(), nullptr, nullptr, nullptr, iv.data(), -1));
    crypt_in_place(length_.get(), length, 4);
  }

  // Takes block 0 of the payload key for the Poly1305 key, leaving the
  // payload stream at block 1.
  void start_body(std::uint32_t seq) {
    const auto iv = iv_for(seq);
    require_crypto(EVP_CipherInit_ex(body_.get(), nullptr, nullptr, nullptr, iv.data(), -1));
    poly_key_.fill(0);
    crypt_in_place(body_.get(), poly_key_.data(), poly_key_.size());
  }

  void compute_tag(const std::uint8_t* data, std::size_t size, std::uint8_t* tag) {
    std::size_t written = 0;
    require_crypto(EVP_MAC_init(poly_.get(), poly_key_.data(), kHalfKey, nullptr));
    require_crypto(EVP_MAC_update(poly_.get(), data, size));
    require_crypto(EVP_MAC_final(poly_.get(), tag, &written, kTagSize));
  }

  EvpCipherCtx body_;
  EvpCipherCtx length_;
  EvpMacCtx poly_;
  std::array<std::uint8_t, 64> poly_key_{};  // one whole ChaCha20 block
};

}  // namespace

std::unique_ptr<PacketCipher> new_aes_gcm_cipher(bool encrypt, std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> iv) {
  if (iv.size() != kNonceSize) return nullptr;
  auto ctx = new_cipher_ctx(key.size() == 32 ? "AES-256-GCM" : "AES-128-GCM", encrypt, key, {});
  if (!ctx) return nullptr;
  return std::make_unique<AesGcmCipher>(std::move(ctx), iv);
}

std::unique_ptr<PacketCipher> new_chacha_poly_cipher(bool encrypt, std::span<const std::uint8_t> key) {
  if (key.size() != 2 * kHalfKey) return nullptr;
  auto body = new_cipher_ctx("ChaCha20", encrypt, key.first(kHalfKey), {});
  auto length = new_cipher_ctx("ChaCha20", encrypt, key.last(kHalfKey), {});
  auto poly = new_mac_ctx("POLY1305");
  if (!body || !length || !poly) return nullptr;
  return std::make_unique<ChaChaPolyCipher>(std::move(body), std::move(length), std::move(poly));
}

}  // namespace ostrel::ssh
