// The binary packet protocol (RFC 4253 section 6) for one direction each:
// framing, padding, sequence numbers and the traffic counters behind rekeying.
// The packet protection itself comes from ssh/cipher/cipher.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"
#include "ssh/cipher/cipher.h"
#include "ssh/transport/core/random.h"

namespace ostrel::ssh {

inline constexpr std::size_t kMaxPacketLength = 256 * 1024;
// The largest payload we send; leaves room for padding within kMaxPacketLength.
inline constexpr std::size_t kMaxPayload = kMaxPacketLength - 1024;
// The most a packet we send adds to its payload: length and padding length
// (5), padding (at most 19 with 16-byte blocks) and a tag (at most 64), rounded up.
inline constexpr std::size_t kMaxPacketOverhead = 128;

struct TrafficCount {
  std::uint64_t bytes = 0;
  std::uint64_t packets = 0;
};

class PacketEncoder {
 public:
  PacketEncoder();

  // Appends the protected packet carrying `payload` to `out`.
  Error encode(std::span<const std::uint8_t> payload, RandomSource& random, Bytes& out) {
    return encode(payload, {}, random, out);
  }
  // The same for the payload `head` followed by `body`.
  Error encode(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body, RandomSource& random,
               Bytes& out);

  void set_cipher(std::unique_ptr<PacketCipher> cipher) { cipher_ = std::move(cipher); }
  void reset_sequence() { seq_ = 0; }
  std::uint32_t sequence() const { return seq_; }
  TrafficCount& since_kex() { return since_kex_; }

 private:
  std::unique_ptr<PacketCipher> cipher_;
  std::uint32_t seq_ = 0;
  TrafficCount since_kex_;
};

struct Packet {
  std::uint32_t seq = 0;
  Bytes payload;  // never empty: the first byte is the message number
};

class PacketDecoder {
 public:
  PacketDecoder();

  // Appends received bytes. The caller takes packets with next() after each
  // append, so at most one packet plus one append is ever buffered.
  void append(std::span<const std::uint8_t> data);
  // The next whole packet, std::nullopt while more bytes are needed, or an
  // error for a packet that is too long, badly padded or fails its tag.
  std::pair<std::optional<Packet>, Error> next();

  void set_cipher(std::unique_ptr<PacketCipher> cipher) { cipher_ = std::move(cipher); }
  void reset_sequence() { seq_ = 0; }
  std::uint32_t sequence() const { return seq_; }
  TrafficCount& since_kex() { return since_kex_; }
  // Bytes received but not yet part of a returned packet.
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::unique_ptr<PacketCipher> cipher_;
  std::uint32_t seq_ = 0;
  TrafficCount since_kex_;
  Bytes buffer_;
  std::size_t start_ = 0;
  std::optional<std::uint32_t> length_;  // packet_length once peeked
};

}  // namespace ostrel::ssh
