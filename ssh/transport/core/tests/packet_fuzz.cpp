// The packet decoder over arbitrary bytes, under each kind of protection. The
// first input byte picks the protection (fixed keys); the rest arrives in two
// appends so buffering across a split is exercised too. The first packet is
// kept, as a lagging reader keeps it, and must read the same after the
// second append has moved or grown the buffer.
#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ssh/transport/core/packet_codec.h"

namespace {

using ostrel::ssh::PacketCipher;

struct Protection {
  const char* cipher;
  const char* mac;
};

constexpr std::array<Protection, 6> kProtections = {{{"", ""},
                                                      {"chacha20-poly1305@openssh.com", ""},
                                                      {"aes128-gcm@openssh.com", ""},
                                                      {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
                                                      {"aes256-ctr", "hmac-sha2-512"},
                                                      {"aes128-ctr", "hmac-sha2-256"}}};

std::unique_ptr<PacketCipher> protection(std::uint8_t choice) {
  const Protection& p = kProtections[choice % kProtections.size()];
  if (p.cipher[0] == '\0') return ostrel::ssh::new_plaintext_cipher();
  const auto* c = ostrel::ssh::find_cipher(p.cipher);
  const auto* m = p.mac[0] != '\0' ? ostrel::ssh::find_mac(p.mac) : nullptr;
  const ostrel::Bytes key(c->key_size, 0x11), iv(c->iv_size, 0x22), mac_key(m ? m->key_size : 0, 0x33);
  return ostrel::ssh::new_packet_cipher(false, p.cipher, p.mac, key, iv, mac_key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  ostrel::ssh::PacketDecoder decoder;
  decoder.set_cipher(protection(data[0]));
  const std::span<const std::uint8_t> rest(data + 2, size - 2);
  const std::size_t split = std::min<std::size_t>(data[1] * 4u, rest.size());
  std::optional<std::pair<ostrel::ssh::PacketRef, ostrel::Bytes>> kept;
  for (const auto part : {rest.first(split), rest.subspan(split)}) {
    decoder.append(part);
    if (kept && !std::ranges::equal(decoder.payload(kept->first), kept->second)) __builtin_trap();
    while (true) {
      auto [packet, err] = decoder.next();
      if (err) return 0;
      if (!packet) break;
      if (packet->payload.empty()) __builtin_trap();
      if (!kept) {
        kept.emplace(packet->ref, ostrel::Bytes(packet->payload.begin(), packet->payload.end()));
        decoder.keep_from(packet->ref.at);
      }
    }
  }
  return 0;
}
