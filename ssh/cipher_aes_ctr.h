// aes128-ctr and aes256-ctr with an HMAC-SHA2, as encrypt-and-MAC or
// encrypt-then-MAC.
#pragma once

#include <memory>
#include <span>

#include "ssh/cipher.h"

namespace ostrel::ssh {

// The AES size follows the key (16 or 32 bytes); `iv` is the 16-byte initial
// counter block. Null when libcrypto refuses a key.
std::unique_ptr<PacketCipher> new_aes_ctr_cipher(bool encrypt, std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> iv, const MacSpec& mac,
                                                 std::span<const std::uint8_t> mac_key);

}  // namespace ostrel::ssh
