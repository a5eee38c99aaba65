// Packet protection throughput: seal, read the length, open, for 32 KiB
// payloads, per cipher and MAC, on one core. Prints one table row per mode;
// the figure is payload bytes through seal+open per CPU second.
//   bench_cipher [seconds per mode, default 2]
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ssh/cipher/cipher.h"

namespace {

constexpr std::size_t kPayload = 32 * 1024;

struct Suite {
  const char* cipher;
  const char* mac;
};

constexpr Suite kSuites[] = {
    {"chacha20-poly1305@openssh.com", ""},
    {"aes256-gcm@openssh.com", ""},
    {"aes128-gcm@openssh.com", ""},
    {"aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"aes256-ctr", "hmac-sha2-512-etm@openssh.com"},
    {"aes256-ctr", "hmac-sha2-256"},
    {"aes256-ctr", "hmac-sha2-512"},
    {"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
    {"aes128-ctr", "hmac-sha2-512-etm@openssh.com"},
    {"aes128-ctr", "hmac-sha2-256"},
    {"aes128-ctr", "hmac-sha2-512"},
};

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::unique_ptr<ostrel::ssh::PacketCipher> make(const Suite& suite, bool encrypt) {
  const auto* spec = ostrel::ssh::find_cipher(suite.cipher);
  const auto* mac = ostrel::ssh::find_mac(suite.mac);
  const ostrel::Bytes key(spec->key_size, 0x11), iv(spec->iv_size, 0x22), mac_key(mac ? mac->key_size : 0, 0x33);
  return ostrel::ssh::new_packet_cipher(encrypt, suite.cipher, suite.mac, key, iv, mac_key);
}

// A packet of kPayload bytes padded as `cipher` aligns packets.
ostrel::Bytes frame(const ostrel::ssh::PacketCipher& cipher) {
  const std::size_t block = cipher.block_size();
  const std::size_t unpadded = (cipher.length_excluded_from_alignment() ? 0 : 4) + 1 + kPayload;
  std::size_t padding = block - unpadded % block;
  if (padding < 4) padding += block;
  const auto length = static_cast<std::uint32_t>(1 + kPayload + padding);
  ostrel::Bytes packet = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
                          static_cast<std::uint8_t>(padding)};
  packet.resize(packet.size() + kPayload + padding, 0xa5);
  packet.reserve(packet.size() + 64);  // room for the largest tag, so sealing never reallocates
  return packet;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: bench_cipher [seconds per mode]\n");
    return 2;
  }
  std::printf("%-32s %-32s %12s %12s\n", "cipher", "mac", "MiB/s", "us/packet");
  for (const Suite& suite : kSuites) {
    auto sender = make(suite, true);
    auto receiver = make(suite, false);
    ostrel::Bytes packet = frame(*sender);
    const ostrel::Bytes original = packet;
    std::uint32_t seq = 0;
    std::uint64_t packets = 0;
    const double start = cpu_seconds();
    double elapsed = 0;
    do {
      for (int i = 0; i < 64; ++i, ++seq, ++packets) {
        sender->seal(seq, packet);
        receiver->peek_length(seq, std::span(packet).first(receiver->length_prefix_size()));
        if (ostrel::Error error = receiver->open(seq, packet)) {
          std::fprintf(stderr, "%s %s: %s\n", suite.cipher, suite.mac, error.message().c_str());
          return 1;
        }
      }
      elapsed = cpu_seconds() - start;
    } while (elapsed < seconds);
    if (packet != original) {
      std::fprintf(stderr, "%s %s: packet changed on the way through\n", suite.cipher, suite.mac);
      return 1;
    }
    const double mib = static_cast<double>(packets) * kPayload / (1024.0 * 1024.0);
    std::printf("%-32s %-32s %12.0f %12.2f\n", suite.cipher, suite.mac[0] ? suite.mac : "(aead)", mib / elapsed,
                elapsed * 1e6 / static_cast<double>(packets));
  }
  return 0;
}
