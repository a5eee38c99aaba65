// Drives one direction of a packet cipher from the command line so that an
// independent SSH implementation can check our packets and we can check its.
//   cipher_interop_tool seal|open CIPHER MAC KEY_HEX IV_HEX MAC_KEY_HEX
// Reads lines "SEQ PACKET_HEX" and answers each with a line: the sealed packet
// in hex, or "LENGTH PLAIN_HEX" for an opened one, or "error MESSAGE".
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "ssh/cipher/cipher.h"

namespace {

std::optional<ostrel::Bytes> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  ostrel::Bytes out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    for (char c : hex.substr(i, 2)) {
      const auto digit = std::string_view("0123456789abcdef").find(c);
      if (digit == std::string_view::npos) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

std::string to_hex(const ostrel::Bytes& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: cipher_interop_tool seal|open CIPHER MAC KEY_HEX IV_HEX MAC_KEY_HEX\n";
    return 2;
  }
  const std::string_view direction = argv[1];
  const auto key = from_hex(argv[4]), iv = from_hex(argv[5]), mac_key = from_hex(argv[6]);
  if (!key || !iv || !mac_key || (direction != "seal" && direction != "open")) {
    std::cerr << "bad arguments\n";
    return 2;
  }
  const bool sealing = direction == "seal";
  auto cipher = ostrel::ssh::new_packet_cipher(sealing, argv[2], argv[3], *key, *iv, *mac_key);
  if (!cipher) {
    std::cerr << "cipher refused\n";
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream fields(line);
    std::uint32_t seq = 0;
    std::string hex;
    fields >> seq >> hex;
    auto packet = from_hex(hex);
    if (!fields || !packet) {
      std::cerr << "bad line\n";
      return 2;
    }
    if (sealing) {
      cipher->seal(seq, *packet);
      std::cout << to_hex(*packet) << "\n";
      continue;
    }
    const std::size_t prefix = std::min(cipher->length_prefix_size(), packet->size());
    const std::uint32_t length = cipher->peek_length(seq, std::span(*packet).first(prefix));
    if (ostrel::Error error = cipher->open(seq, *packet)) {
      std::cout << "error " << error.message() << "\n";
    } else {
      std::cout << length << " " << to_hex(*packet) << "\n";
    }
  }
  return 0;
}
