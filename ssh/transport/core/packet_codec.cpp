#include "ssh/transport/core/packet_codec.h"

#include <algorithm>
#include <cstring>

namespace ostrel::ssh {

namespace {

constexpr std::size_t kMinPadding = 4;
constexpr std::size_t kMinBlock = 8;
constexpr std::size_t kMinPacketSize = 16;

std::size_t alignment(const PacketCipher& cipher) { return std::max(cipher.block_size(), kMinBlock); }

// The part of the packet whose size must be a multiple of the block size.
std::size_t aligned_part(const PacketCipher& cipher, std::size_t packet_length) {
  return cipher.length_excluded_from_alignment() ? packet_length : packet_length + 4;
}

}  // namespace

PacketEncoder::PacketEncoder() : cipher_(new_plaintext_cipher()) {}

Error PacketEncoder::encode(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body,
                            RandomSource& random, Bytes& out) {
  const std::size_t payload_size = head.size() + body.size();
  if (payload_size == 0 || payload_size > kMaxPayload) return Error("ssh: outgoing message of invalid size");
  const std::size_t block = alignment(*cipher_);
  const std::size_t unpadded = aligned_part(*cipher_, 1 + payload_size);
  std::size_t padding = block - unpadded % block;
  if (padding < kMinPadding) padding += block;
  while (4 + 1 + payload_size + padding < kMinPacketSize) padding += block;

  const std::size_t packet_length = 1 + payload_size + padding;
  // Built and sealed where it will be sent from: the payload is copied once.
  // Appended piece by piece rather than resized, which would zero the bytes
  // first.
  const std::size_t start = out.size();
  const std::uint8_t header[5] = {static_cast<std::uint8_t>(packet_length >> 24),
                                  static_cast<std::uint8_t>(packet_length >> 16),
                                  static_cast<std::uint8_t>(packet_length >> 8),
                                  static_cast<std::uint8_t>(packet_length), static_cast<std::uint8_t>(padding)};
  out.insert(out.end(), std::begin(header), std::end(header));
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  out.resize(out.size() + padding + cipher_->tag_size());
  const std::span<std::uint8_t> packet = std::span(out).subspan(start);
  if (!random.fill(packet.subspan(5 + payload_size, padding))) {
    out.resize(start);
    return Error("ssh: random source failed");
  }
  cipher_->seal_in_place(seq_, packet);
  ++seq_;
  since_kex_.bytes += packet.size();
  ++since_kex_.packets;
  return {};
}

PacketDecoder::PacketDecoder() : cipher_(new_plaintext_cipher()) {}

std::span<std::uint8_t> PacketDecoder::space(std::size_t want) {
  const std::size_t keep = keep_ ? static_cast<std::size_t>(*keep_ - dropped_) : start_;
  if (keep == end_) {
    // Nothing to keep: start again at the front, without moving a byte.
    dropped_ += end_;
    start_ = end_ = 0;
  } else if (buffer_.size() - end_ < want && keep > 0) {
    // Only what is still needed moves: at most the kept packets and the
    // start of the next one.
    std::memmove(buffer_.data(), buffer_.data() + keep, end_ - keep);
    dropped_ += keep;
    start_ -= keep;
    end_ -= keep;
  }
  if (buffer_.size() - end_ < want) buffer_.resize(std::max(end_ + want, buffer_.capacity()));
  return std::span(buffer_).subspan(end_);
}

void PacketDecoder::append(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  std::memcpy(space(data.size()).data(), data.data(), data.size());
  commit(data.size());
}

std::pair<std::optional<Packet>, Error> PacketDecoder::next() {
  const std::span<std::uint8_t> avail = std::span(buffer_).subspan(start_, end_ - start_);
  if (!length_) {
    const std::size_t prefix = cipher_->length_prefix_size();
    if (avail.size() < prefix) return {};
    const std::uint32_t length = cipher_->peek_length(seq_, avail.first(prefix));
    // Checked before a single byte more is buffered: a forged length must not
    // make us wait for or hold data the server never meant to send.
    if (length < 5 || length > kMaxPacketLength || aligned_part(*cipher_, length) % alignment(*cipher_) != 0) {
      return {std::nullopt, Error("ssh: invalid packet length " + std::to_string(length))};
    }
    length_ = length;
  }
  const std::size_t packet_length = *length_;
  const std::size_t whole = 4 + packet_length + cipher_->tag_size();
  if (avail.size() < whole) return {};

  // Opened where it was received, and handed out where it lies.
  const std::span<std::uint8_t> packet = avail.first(whole);
  const std::uint64_t at = dropped_ + start_;
  start_ += whole;
  length_.reset();
  if (Error err = cipher_->open_in_place(seq_, packet)) return {std::nullopt, err.wrap("ssh: incoming packet")};

  // Only looked at after the tag held, so a forger learns nothing from these.
  const std::size_t padding = packet[4];
  if (padding < kMinPadding || padding + 1 >= packet_length) {
    return {std::nullopt, Error("ssh: invalid packet padding")};
  }
  const std::size_t payload_size = packet_length - padding - 1;
  Packet out{seq_, packet.subspan(5, payload_size), PacketRef{at + 5, payload_size}};
  ++seq_;
  since_kex_.bytes += whole;
  ++since_kex_.packets;
  return {out, Error()};
}

}  // namespace ostrel::ssh
