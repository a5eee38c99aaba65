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

// Where a packet's payload lies in the stream of received bytes: what a caller
// keeps of a packet it uses later (see PacketDecoder::keep_from).
struct PacketRef {
  std::uint64_t at = 0;
  std::size_t size = 0;
};

struct Packet {
  std::uint32_t seq = 0;
  // Never empty: the first byte is the message number. Decrypted where it
  // was received; valid until the decoder's buffer moves (space(), append()).
  std::span<const std::uint8_t> payload;
  PacketRef ref;
};

// Packets are opened where they were received and handed out as views, so a
// payload is never copied on its way to whoever uses it.
class PacketDecoder {
 public:
  PacketDecoder();

  // Room for at least `want` more received bytes at the end of the buffer,
  // for the caller to fill and commit(). Making room may move the buffer:
  // the payload views of packets already returned go stale, the bytes of the
  // kept ones (keep_from) stay and are found again through payload().
  std::span<std::uint8_t> space(std::size_t want);
  void commit(std::size_t n) { end_ += n; }
  // space() and commit() for bytes that are already in memory.
  void append(std::span<const std::uint8_t> data);

  // The received bytes not yet part of a returned packet, and dropping some
  // of them from the front (the lines before the server's identification).
  std::span<const std::uint8_t> unparsed() const { return std::span(buffer_).subspan(start_, end_ - start_); }
  void skip(std::size_t n) { start_ += n; }

  // The next whole packet, std::nullopt while more bytes are needed, or an
  // error for a packet that is too long, badly padded or fails its tag.
  std::pair<std::optional<Packet>, Error> next();

  // Keeps the packets returned from `at` on through later calls of space();
  // std::nullopt lets the buffer reuse every byte it has returned.
  void keep_from(std::optional<std::uint64_t> at) { keep_ = at; }
  // The payload of a kept packet.
  std::span<const std::uint8_t> payload(const PacketRef& ref) const {
    return std::span(buffer_).subspan(static_cast<std::size_t>(ref.at - dropped_), ref.size);
  }

  void set_cipher(std::unique_ptr<PacketCipher> cipher) { cipher_ = std::move(cipher); }
  void reset_sequence() { seq_ = 0; }
  std::uint32_t sequence() const { return seq_; }
  TrafficCount& since_kex() { return since_kex_; }
  // Bytes received but not yet part of a returned packet.
  std::size_t buffered() const { return end_ - start_; }

 private:
  std::unique_ptr<PacketCipher> cipher_;
  std::uint32_t seq_ = 0;
  TrafficCount since_kex_;
  // Sized to its capacity, so that filling it zeroes nothing: [0, start_) is
  // returned packets, [start_, end_) received bytes not yet parsed.
  Bytes buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::uint64_t dropped_ = 0;  // the stream position of buffer_[0]
  std::optional<std::uint64_t> keep_;
  std::optional<std::uint32_t> length_;  // packet_length once peeked
};

}  // namespace ostrel::ssh
