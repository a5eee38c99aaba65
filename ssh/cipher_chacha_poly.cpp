// ChaCha20-Poly1305 packets: the length is encrypted on its own with the second
// half of the key so that it can be read before the rest arrives; the payload
// key's block 0 gives the one-time Poly1305 key and the body starts at block 1.
// The nonce is the sequence number. The tag covers the encrypted length and
// body, and is checked before anything is decrypted.
#include "ssh/cipher_chacha_poly.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "ssh/cipher_bytes.h"
#include "ssh/cipher_evp.h"

namespace ostrel::ssh {
namespace {

constexpr std::size_t kTagSize = 16;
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

std::unique_ptr<PacketCipher> new_chacha_poly_cipher(bool encrypt, std::span<const std::uint8_t> key) {
  if (key.size() != 2 * kHalfKey) return nullptr;
  auto body = new_cipher_ctx("ChaCha20", encrypt, key.first(kHalfKey), {});
  auto length = new_cipher_ctx("ChaCha20", encrypt, key.last(kHalfKey), {});
  auto poly = new_mac_ctx("POLY1305");
  if (!body || !length || !poly) return nullptr;
  return std::make_unique<ChaChaPolyCipher>(std::move(body), std::move(length), std::move(poly));
}

}  // namespace ostrel::ssh
