// Feeds arbitrary wire bytes to every receiving mode (they must be refused
// without reading out of bounds), and seals and opens arbitrary payloads (they
// must come back unchanged).
#include <array>
#include <cstdlib>

#include "ssh/cipher/cipher.h"

namespace {

struct Suite {
  const char* cipher;
  const char* mac;
};

constexpr std::array kSuites = {
    Suite{"chacha20-poly1305@openssh.com", ""},  Suite{"aes256-gcm@openssh.com", ""},
    Suite{"aes128-gcm@openssh.com", ""},         Suite{"aes256-ctr", "hmac-sha2-256"},
    Suite{"aes128-ctr", "hmac-sha2-512"},        Suite{"aes256-ctr", "hmac-sha2-512-etm@openssh.com"},
    Suite{"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
};

// Both directions get the same constant key bytes, so a result depends on the input alone. The
// answer of find_cipher is used unchecked, so every cipher name in kSuites must be one it knows.
std::unique_ptr<ostrel::ssh::PacketCipher> make(const Suite& suite, bool encrypt) {
  const auto* spec = ostrel::ssh::find_cipher(suite.cipher);
  const auto* mac = ostrel::ssh::find_mac(suite.mac);
  const ostrel::Bytes key(spec->key_size, 0x11), iv(spec->iv_size, 0x22), mac_key(mac ? mac->key_size : 0, 0x33);
  return ostrel::ssh::new_packet_cipher(encrypt, suite.cipher, suite.mac, key, iv, mac_key);
}

void receive(ostrel::ssh::PacketCipher& receiver, ostrel::Bytes& wire) {
  // Input may be shorter than the prefix, and span::first must not be asked for more bytes than
  // there are.
  const std::size_t prefix = std::min(receiver.length_prefix_size(), wire.size());
  receiver.peek_length(0, std::span(wire).first(prefix));
  (void)receiver.open(0, wire);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks one of eight modes, the last being the plaintext cipher: 15 % 8 is 7,
  // which is kSuites.size().
  const std::size_t choice = data[0] % (kSuites.size() + 1);
  const ostrel::Bytes input(data + 1, data + size);

  if (choice == kSuites.size()) {
    ostrel::Bytes wire = input;
    receive(*ostrel::ssh::new_plaintext_cipher(), wire);
    return 0;
  }
  const Suite& suite = kSuites[choice];
  ostrel::Bytes wire = input;
  receive(*make(suite, false), wire);

  // The input as payload: framed, sealed, opened, and compared.
  auto sender = make(suite, true);
  const std::size_t block = sender->block_size();
  const std::size_t unpadded = (sender->length_excluded_from_alignment() ? 0 : 4) + 1 + input.size();
  // With a block of 8, the length excluded and 5 input bytes, unpadded is 6 and padding 2; that is
  // under the minimum of 4, so it becomes 10 and length is 1 + 5 + 10 = 16.
  std::size_t padding = block - unpadded % block;
  if (padding < 4) padding += block;
  const auto length = static_cast<std::uint32_t>(1 + input.size() + padding);
  ostrel::Bytes plain = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                         static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
                         static_cast<std::uint8_t>(padding)};
  plain.insert(plain.end(), input.begin(), input.end());
  plain.resize(plain.size() + padding);
  ostrel::Bytes sealed = plain;
  sender->seal(5, sealed);
  // Opening starts from a new receiver, since a mode such as GCM steps its nonce counter per
  // packet and must begin at the same nonce as the sender.
  auto receiver = make(suite, false);
  if (receiver->peek_length(5, std::span(sealed).first(receiver->length_prefix_size())) != length) std::abort();
  if (receiver->open(5, sealed) || sealed != plain) std::abort();
  return 0;
}
