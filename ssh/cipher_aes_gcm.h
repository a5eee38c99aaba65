// aes128-gcm@openssh.com and aes256-gcm@openssh.com.
#pragma once

#include <memory>
#include <span>

#include "ssh/cipher.h"

namespace ostrel::ssh {

// The AES size follows the key (16 or 32 bytes); `iv` is the 12-byte initial
// nonce. Null when libcrypto refuses the key.
std::unique_ptr<PacketCipher> new_aes_gcm_cipher(bool encrypt, std::span<const std::uint8_t> key,
                                                 std::span<const std::uint8_t> iv);

}  // namespace ostrel::ssh
