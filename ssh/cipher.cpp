// The algorithm tables and the choice of implementation for a negotiated name.
#include "ssh/cipher.h"

#include <array>

#include "ssh/cipher_aes_ctr.h"
#include "ssh/cipher_aes_gcm.h"
#include "ssh/cipher_chacha_poly.h"

namespace ostrel::ssh {
namespace {

// Shared by the table and new_packet_cipher, which tells this AEAD mode from the AES-GCM ones by
// name.
constexpr std::string_view kChaChaPoly = "chacha20-poly1305@openssh.com";

// Preference order: the AEAD modes first.
constexpr std::array kCiphers = {
    CipherSpec{kChaChaPoly, 64, 0, 8, true},
    CipherSpec{"aes256-gcm@openssh.com", 32, 12, 16, true},
    CipherSpec{"aes128-gcm@openssh.com", 16, 12, 16, true},
    CipherSpec{"aes256-ctr", 32, 16, 16, false},
    CipherSpec{"aes128-ctr", 16, 16, 16, false},
};

// Key and tag sizes are in bytes; the last value marks encrypt-then-MAC.
constexpr std::array kMacs = {
    MacSpec{"hmac-sha2-256-etm@openssh.com", 32, 32, true},
    MacSpec{"hmac-sha2-512-etm@openssh.com", 64, 64, true},
    MacSpec{"hmac-sha2-256", 32, 32, false},
    MacSpec{"hmac-sha2-512", 64, 64, false},
};

// Exact, case-sensitive match by linear scan. The result points into a constant table, so it stays
// valid for the whole run and the caller must not free it.
template <typename Spec, std::size_t N>
const Spec* find_spec(const std::array<Spec, N>& specs, std::string_view name) {
  for (const Spec& spec : specs) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

}  // namespace

const CipherSpec* find_cipher(std::string_view name) { return find_spec(kCiphers, name); }
const MacSpec* find_mac(std::string_view name) { return find_spec(kMacs, name); }

// Returns nullptr for an unknown name or a wrong size, so callers must test the result before use.
std::unique_ptr<PacketCipher> new_packet_cipher(bool encrypt, std::string_view cipher, std::string_view mac,
                                                std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> iv,
                                                std::span<const std::uint8_t> mac_key) {
  const CipherSpec* spec = find_cipher(cipher);
  // Sizes must match exactly: aes256-ctr takes a 32-byte key and a 16-byte IV, while the ChaCha20
  // mode accepts only an empty IV.
  if (spec == nullptr || key.size() != spec->key_size || iv.size() != spec->iv_size) return nullptr;
  if (spec->name == kChaChaPoly) return new_chacha_poly_cipher(encrypt, key);
  if (spec->aead) return new_aes_gcm_cipher(encrypt, key, iv);
  // Reached by the CTR modes alone; the AEAD branches return before the MAC name or key is looked
  // at.
  const MacSpec* mac_spec = find_mac(mac);
  if (mac_spec == nullptr || mac_key.size() != mac_spec->key_size) return nullptr;
  return new_aes_ctr_cipher(encrypt, key, iv, *mac_spec, mac_key);
}

}  // namespace ostrel::ssh
