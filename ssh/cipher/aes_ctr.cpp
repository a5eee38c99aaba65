// AES-CTR packets. The counter runs on across packets. With encrypt-and-MAC
// the length is encrypted in the first block and the MAC covers the plaintext,
// so the receiver decrypts that block to learn the length, keeps it, and checks
// the MAC after decrypting the rest. With encrypt-then-MAC the length is sent
// in the clear, the MAC covers it and the ciphertext, and is checked before
// anything is decrypted.
#include "ssh/cipher/modes.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>


namespace ostrel::ssh {
namespace {

constexpr std::size_t kBlock = 16;

class AesCtrCipher final : public PacketCipher {
 public:
  AesCtrCipher(EvpCipherCtx ctx, std::unique_ptr<PacketHmac> mac, bool etm)
      : ctx_(std::move(ctx)), mac_(std::move(mac)), etm_(etm) {}

  ~AesCtrCipher() override { OPENSSL_cleanse(first_block_.data(), first_block_.size()); }

  std::size_t block_size() const override { return kBlock; }
  std::size_t tag_size() const override { return mac_->tag_size(); }
  bool length_excluded_from_alignment() const override { return etm_; }

  void seal_in_place(std::uint32_t seq, std::span<std::uint8_t> packet) override {
    require_crypto(packet.size() >= 4 + mac_->tag_size());
    const std::size_t size = packet.size() - mac_->tag_size();
    const std::span<const std::uint8_t> covered(packet.data(), size);
    if (etm_) {
      crypt_in_place(ctx_.get(), packet.data() + 4, size - 4);
      mac_->sign(seq, covered, packet.data() + size);
    } else {
      mac_->sign(seq, covered, packet.data() + size);
      crypt_in_place(ctx_.get(), packet.data(), size);
    }
  }

  std::size_t length_prefix_size() const override { return etm_ ? 4 : kBlock; }

  std::uint32_t peek_length(std::uint32_t, std::span<const std::uint8_t> prefix) override {
    if (etm_) return clear_length(prefix);
    if (prefix.size() < kBlock) return kUnreadableLength;
    std::copy_n(prefix.begin(), kBlock, first_block_.begin());
    crypt_in_place(ctx_.get(), first_block_.data(), kBlock);
    first_block_ready_ = true;
    return load_be32(first_block_.data());
  }

  Error open_in_place(std::uint32_t seq, std::span<std::uint8_t> packet) override {
    if (packet.size() < length_prefix_size() + mac_->tag_size()) return Error("packet too short");
    const std::size_t size = packet.size() - mac_->tag_size();
    const std::span<const std::uint8_t> covered(packet.data(), size);
    const std::uint8_t* tag = packet.data() + size;
    if (etm_) {
      if (!mac_->verify(seq, covered, tag)) return Error("packet authentication failed");
      crypt_in_place(ctx_.get(), packet.data() + 4, size - 4);
    } else {
      // The first block went through the counter stream in peek_length;
      // decrypting it again would put the stream out of step.
      if (!first_block_ready_) return Error("packet length was not read");
      first_block_ready_ = false;
      std::copy(first_block_.begin(), first_block_.end(), packet.begin());
      crypt_in_place(ctx_.get(), packet.data() + kBlock, size - kBlock);
      if (!mac_->verify(seq, covered, tag)) {
        OPENSSL_cleanse(packet.data(), size);
        return Error("packet authentication failed");
      }
    }
    return {};
  }

 private:
  EvpCipherCtx ctx_;
  std::unique_ptr<PacketHmac> mac_;
  bool etm_;
  std::array<std::uint8_t, kBlock> first_block_{};
  bool first_block_ready_ = false;
};

}  // namespace

std::unique_ptr<PacketCipher> new_aes_ctr_cipher(bool encrypt, std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> iv, const MacSpec& mac,
                                                 std::span<const std::uint8_t> mac_key) {
  if (iv.size() != kBlock) return nullptr;
  auto ctx = new_cipher_ctx(key.size() == 32 ? "AES-256-CTR" : "AES-128-CTR", encrypt, key, iv);
  auto hmac = PacketHmac::create(mac.tag_size, mac_key);
  if (!ctx || !hmac) return nullptr;
  return std::make_unique<AesCtrCipher>(std::move(ctx), std::move(hmac), mac.etm);
}

}  // namespace ostrel::ssh
