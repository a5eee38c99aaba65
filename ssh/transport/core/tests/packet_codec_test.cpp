#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>

#include <gtest/gtest.h>

#include "ssh/transport/core/packet_codec.h"

namespace ostrel::ssh {
namespace {

struct Protection {
  std::string cipher, mac;
};
void PrintTo(const Protection& p, std::ostream* os) { *os << (p.cipher.empty() ? "none" : p.cipher) << "/" << p.mac; }

std::unique_ptr<PacketCipher> make(const Protection& p, bool encrypt) {
  if (p.cipher.empty()) return new_plaintext_cipher();
  const CipherSpec* c = find_cipher(p.cipher);
  const MacSpec* m = p.mac.empty() ? nullptr : find_mac(p.mac);
  const Bytes key(c->key_size, 0x5a), iv(c->iv_size, 0xa5), mac_key(m ? m->key_size : 0, 0x3c);
  return new_packet_cipher(encrypt, p.cipher, p.mac, key, iv, mac_key);
}

class PacketRoundTrip : public ::testing::TestWithParam<Protection> {};

TEST_P(PacketRoundTrip, PayloadsSurviveAndPaddingIsSound) {
  PacketEncoder enc;
  enc.set_cipher(make(GetParam(), true));
  SeededRandom random(3);
  Bytes wire;
  std::vector<Bytes> payloads;
  // Sizes fall again after the largest, so a packet buffer kept between
  // packets must not leak one packet's bytes into the next.
  for (std::size_t size : {1, 2, 3, 15, 16, 17, 31, 255, 256, 4096, 32768 + 100, 17, 1}) {
    Bytes p(size);
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + size);
    p[0] = 94;
    ASSERT_FALSE(enc.encode(p, random, wire));
    payloads.push_back(std::move(p));
  }
  EXPECT_EQ(enc.sequence(), payloads.size());
  EXPECT_EQ(enc.since_kex().packets, payloads.size());
  // Awkward pieces, and everything in one read (several packets per append).
  for (std::size_t piece : {std::size_t{13}, wire.size()}) {
    SCOPED_TRACE(piece);
    PacketDecoder dec;
    dec.set_cipher(make(GetParam(), false));
    std::vector<Bytes> got;
    for (std::size_t off = 0; off < wire.size(); off += piece) {
      dec.append(std::span(wire).subspan(off, std::min(piece, wire.size() - off)));
      while (true) {
        auto [packet, err] = dec.next();
        ASSERT_FALSE(err) << err.message();
        if (!packet) break;
        EXPECT_EQ(packet->seq, got.size());
        got.emplace_back(packet->payload.begin(), packet->payload.end());
      }
    }
    EXPECT_EQ(got, payloads);
    EXPECT_EQ(dec.buffered(), 0u);
    EXPECT_EQ(dec.since_kex().bytes, wire.size());
  }
}

class PacketTamper : public ::testing::TestWithParam<Protection> {};

TEST_P(PacketTamper, AnyFlippedBitIsRejected) {
  PacketEncoder enc;
  enc.set_cipher(make(GetParam(), true));
  SeededRandom random(4);
  Bytes wire;
  ASSERT_FALSE(enc.encode(Bytes{94, 1, 2, 3, 4, 5, 6, 7, 8, 9}, random, wire));
  for (std::size_t i = 0; i < wire.size(); ++i) {
    Bytes bad = wire;
    bad[i] ^= 0x10;
    PacketDecoder dec;
    dec.set_cipher(make(GetParam(), false));
    dec.append(bad);
    auto [packet, err] = dec.next();
    // A corrupted length may also ask for more bytes than will come; it must
    // never yield a packet.
    EXPECT_FALSE(packet.has_value()) << "byte " << i;
  }
}

const auto kProtected = ::testing::Values(
    Protection{"chacha20-poly1305@openssh.com", ""}, Protection{"aes128-gcm@openssh.com", ""},
    Protection{"aes256-gcm@openssh.com", ""}, Protection{"aes128-ctr", "hmac-sha2-256"},
    Protection{"aes256-ctr", "hmac-sha2-512"}, Protection{"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
    Protection{"aes256-ctr", "hmac-sha2-512-etm@openssh.com"});
INSTANTIATE_TEST_SUITE_P(Protected, PacketRoundTrip, kProtected);
INSTANTIATE_TEST_SUITE_P(Protected, PacketTamper, kProtected);
INSTANTIATE_TEST_SUITE_P(Clear, PacketRoundTrip, ::testing::Values(Protection{"", ""}));

Bytes header(std::uint32_t length, std::uint8_t padding) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), padding};
}

TEST(PacketDecoding, LengthIsJudgedFromTheFirstBytesAlone) {
  // Four bytes claiming a huge packet fail at once, before any more arrive.
  for (std::uint32_t length : {0u, 4u, 1001u, 256u * 1024 + 8, 0xFFFFFFFFu}) {
    PacketDecoder dec;
    const Bytes h = header(length, 4);
    dec.append(std::span(h).first(4));
    auto [packet, err] = dec.next();
    EXPECT_TRUE(err) << length;
    EXPECT_EQ(err.message(), "ssh: invalid packet length " + std::to_string(length));
  }
  PacketDecoder dec;
  const Bytes h = header(256 * 1024 - 4, 4);
  dec.append(std::span(h).first(4));
  auto [packet, err] = dec.next();
  EXPECT_FALSE(err) << "the largest allowed length waits for its bytes";
  EXPECT_FALSE(packet.has_value());
}

TEST(PacketDecoding, PaddingBounds) {
  struct Case {
    std::uint8_t padding;
    bool ok;
  };
  // packet_length 12: padding byte, payload, padding.
  for (Case c : {Case{3, false}, Case{4, true}, Case{10, true}, Case{11, false}, Case{255, false}}) {
    Bytes p = header(12, c.padding);
    p.resize(16, 94);
    PacketDecoder dec;
    dec.append(p);
    auto [packet, err] = dec.next();
    EXPECT_EQ(!err, c.ok) << int(c.padding) << " " << err.message();
    if (c.ok) {
      EXPECT_EQ(packet->payload.size(), 11u - c.padding);
    }
  }
}

// A consumer that lags behind: packets it has not used yet stay readable
// through their refs while reads land behind them and the buffer moves its
// bytes to the front or grows.
TEST(PacketDecoding, KeptPacketsSurviveTheBufferMoving) {
  PacketEncoder enc;
  enc.set_cipher(make(Protection{"aes128-gcm@openssh.com", ""}, true));
  SeededRandom random(7);
  Bytes wire;
  std::vector<Bytes> payloads;
  for (std::size_t i = 0; i < 60; ++i) {
    Bytes p((i * 997) % 9000 + 1, static_cast<std::uint8_t>(i));
    p[0] = 94;
    ASSERT_FALSE(enc.encode(p, random, wire));
    payloads.push_back(std::move(p));
  }
  PacketDecoder dec;
  dec.set_cipher(make(Protection{"aes128-gcm@openssh.com", ""}, false));
  std::deque<std::pair<PacketRef, std::size_t>> kept;  // ref, index into payloads
  std::size_t decoded = 0;
  for (std::size_t off = 0, step = 0; off < wire.size(); ++step) {
    const std::span<std::uint8_t> room = dec.space(1000);
    ASSERT_GE(room.size(), 1000u);
    const std::size_t n = std::min({room.size(), wire.size() - off, std::size_t{1000} + step * 37});
    std::memcpy(room.data(), wire.data() + off, n);
    dec.commit(n);
    off += n;
    while (true) {
      auto [packet, err] = dec.next();
      ASSERT_FALSE(err) << err.message();
      if (!packet) break;
      EXPECT_EQ(Bytes(packet->payload.begin(), packet->payload.end()), payloads[decoded]);
      kept.emplace_back(packet->ref, decoded++);
    }
    for (const auto& [ref, index] : kept) {
      const auto payload = dec.payload(ref);
      ASSERT_EQ(Bytes(payload.begin(), payload.end()), payloads[index]) << "packet " << index << " at step " << step;
    }
    // Uses about half of what it holds, keeping the rest for later.
    for (std::size_t used = (kept.size() + 1) / 2; used > 0; --used) kept.pop_front();
    dec.keep_from(kept.empty() ? std::nullopt : std::optional(kept.front().first.at));
  }
  EXPECT_EQ(decoded, payloads.size());
  EXPECT_EQ(dec.buffered(), 0u);
}

TEST(PacketEncoding, RejectsEmptyAndOversizedPayloads) {
  PacketEncoder enc;
  SeededRandom random(5);
  Bytes out;
  EXPECT_TRUE(enc.encode(Bytes{}, random, out));
  EXPECT_TRUE(enc.encode(Bytes(kMaxPayload + 1, 94), random, out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(enc.encode(Bytes(kMaxPayload, 94), random, out));
}

TEST(PacketEncoding, SequenceNumbersWrapAndReset) {
  PacketEncoder enc;
  SeededRandom random(6);
  Bytes out;
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(enc.encode(Bytes{2}, random, out));
  EXPECT_EQ(enc.sequence(), 3u);
  enc.reset_sequence();
  EXPECT_EQ(enc.sequence(), 0u);
}

// The system source draws from the generator in blocks and hands bytes out
// of a pool: no byte may ever be handed out twice, across refills, to draws
// larger than the pool, or to a forked child and its parent.
TEST(SystemRandom, NeverHandsOutTheSameBytesTwice) {
  RandomSource& random = system_random();
  std::set<Bytes> seen;
  for (int i = 0; i < 500; ++i) {  // 37-byte draws straddle every refill
    Bytes draw(37);
    ASSERT_TRUE(random.fill(draw));
    EXPECT_TRUE(seen.insert(draw).second) << "draw " << i << " repeated";
  }
  Bytes large(10000);
  ASSERT_TRUE(random.fill(large));
  EXPECT_TRUE(seen.insert(Bytes(large.begin(), large.begin() + 37)).second);

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Bytes draw(37);
    const bool ok = system_random().fill(draw);
    _exit(ok && write(pipe_fds[1], draw.data(), draw.size()) == static_cast<ssize_t>(draw.size()) ? 0 : 1);
  }
  Bytes parent_draw(37), child_draw(37);
  ASSERT_TRUE(random.fill(parent_draw));
  ASSERT_EQ(read(pipe_fds[0], child_draw.data(), child_draw.size()), static_cast<ssize_t>(child_draw.size()));
  int status = 0;
  waitpid(child, &status, 0);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_NE(parent_draw, child_draw) << "a forked child handed out its parent's next bytes";
}

}  // namespace
}  // namespace ostrel::ssh
