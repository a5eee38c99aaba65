// The "none" protection of the first key exchange: packets travel as they are.
#include "ssh/cipher.h"
#include "ssh/cipher_bytes.h"

namespace ostrel::ssh {
namespace {

class PlaintextCipher final : public PacketCipher {
 public:
  std::size_t block_size() const override { return 8; }
  std::size_t tag_size() const override { return 0; }
  // The four length bytes count toward the multiple of 8 that padding fills up to.
  bool length_excluded_from_alignment() const override { return false; }

  // Empty because without a key or tag the sealed packet equals the plain one; the sequence number
  // plays no part.
  void seal_in_place(std::uint32_t, std::span<std::uint8_t>) override {}

  std::size_t length_prefix_size() const override { return 4; }
  std::uint32_t peek_length(std::uint32_t, std::span<const std::uint8_t> prefix) override {
    return clear_length(prefix);
  }
  // Nothing is decrypted or authenticated: success means only that the packet can hold its
  // four-byte length field.
  Error open_in_place(std::uint32_t, std::span<std::uint8_t> packet) override {
    if (packet.size() < 4) return Error("packet too short");
    return {};
  }
};

}  // namespace

std::unique_ptr<PacketCipher> new_plaintext_cipher() { return std::make_unique<PlaintextCipher>(); }

}  // namespace ostrel::ssh
