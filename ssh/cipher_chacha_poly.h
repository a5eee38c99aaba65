// chacha20-poly1305@openssh.com.
#pragma once

#include <memory>
#include <span>

#include "ssh/cipher.h"

namespace ostrel::ssh {

// `key` is the 64-byte key: the payload key, then the length key. Null when
// libcrypto lacks ChaCha20 or Poly1305.
std::unique_ptr<PacketCipher> new_chacha_poly_cipher(bool encrypt, std::span<const std::uint8_t> key);

}  // namespace ostrel::ssh
