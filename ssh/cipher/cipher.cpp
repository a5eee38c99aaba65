// The algorithm tables, the choice of implementation for a negotiated name,
// and the "none" protection of the first key exchange.
#include "ssh/cipher/cipher.h"

#include <array>

#include "ssh/cipher/modes.h"

namespace ostrel::ssh {
namespace {

// new_packet_cipher compares against this name, because the aead flag alone would send the mode to
// AES-GCM.
constexpr std::string_view kChaChaPoly = "chacha20-poly1305@openssh.com";

// Preference order: the AEAD modes first.
constexpr std::array kCiphers = {
    CipherSpec{kChaChaPoly, 64, 0, 8, true},
    CipherSpec{"aes256-gcm@openssh.com", 32, 12, 16, true},
    CipherSpec{"aes128-gcm@openssh.com", 16, 12, 16, true},
    CipherSpec{"aes256-ctr", 32, 16, 16, false},
    CipherSpec{"aes128-ctr", 16, 16, 16, false},
};

// The tag size here also decides the hash: PacketHmac::create takes 32 as SHA-256 and 64 as
// SHA-512.
constexpr std::array kMacs = {
    MacSpec{"hmac-sha2-256-etm@openssh.com", 32, 32, true},
    MacSpec{"hmac-sha2-512-etm@openssh.com", 64, 64, true},
    MacSpec{"hmac-sha2-256", 32, 32, false},
    MacSpec{"hmac-sha2-512", 64, 64, false},
};

// Returns the address of the table's own element, not a copy, so the pointer outlives the call;
// nullptr means no entry has exactly this name.
template <typename Spec, std::size_t N>
const Spec* find_spec(const std::array<Spec, N>& specs, std::string_view name) {
  for (const Spec& spec : specs) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// Packets travel as they are.
class PlaintextCipher final : public PacketCipher {
 public:
  // The length field counts towards the alignment here. A 10-byte payload makes 4 + 1 + 10 = 15
  // bytes, and with at least 4 bytes of padding the next multiple of 8 is 24, so the padding is 9.
  std::size_t block_size() const override { return 8; }
  std::size_t tag_size() const override { return 0; }
  bool length_excluded_from_alignment() const override { return false; }

  void seal_in_place(std::uint32_t, std::span<std::uint8_t>) override {}

  std::size_t length_prefix_size() const override { return 4; }
  std::uint32_t peek_length(std::uint32_t, std::span<const std::uint8_t> prefix) override {
    return clear_length(prefix);
  }
  // Checks only that the length field is present. With a tag size of 0, open has nothing to strip
  // afterwards.
  Error open_in_place(std::uint32_t, std::span<std::uint8_t> packet) override {
    if (packet.size() < 4) return Error("packet too short");
    return {};
  }
};

}  // namespace

std::unique_ptr<PacketCipher> new_plaintext_cipher() { return std::make_unique<PlaintextCipher>(); }

const CipherSpec* find_cipher(std::string_view name) { return find_spec(kCiphers, name); }
const MacSpec* find_mac(std::string_view name) { return find_spec(kMacs, name); }

// Resolves the name, checks the sizes, then picks the mode. The constructors it calls can also
// return nullptr, so a null result may mean a libcrypto failure as well as bad arguments.
std::unique_ptr<PacketCipher> new_packet_cipher(bool encrypt, std::string_view cipher, std::string_view mac,
                                                std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> iv,
                                                std::span<const std::uint8_t> mac_key) {
  const CipherSpec* spec = find_cipher(cipher);
  if (spec == nullptr || key.size() != spec->key_size || iv.size() != spec->iv_size) return nullptr;
  // Must come before the aead test, which is true for this mode too.
  if (spec->name == kChaChaPoly) return new_chacha_poly_cipher(encrypt, key);
  if (spec->aead) return new_aes_gcm_cipher(encrypt, key, iv);
  const MacSpec* mac_spec = find_mac(mac);
  // For hmac-sha2-512 the MAC key must be exactly 64 bytes.
  if (mac_spec == nullptr || mac_key.size() != mac_spec->key_size) return nullptr;
  return new_aes_ctr_cipher(encrypt, key, iv, *mac_spec, mac_key);
}

}  // namespace ostrel::ssh
