/*
 * Checks the packet ciphers through their public interface: a packet is framed, sealed by one
 * object and opened by another made from the same key, then compared with the plaintext or
 * expected to be refused. Parameterised tests do this for each listed suite; the rest cover the
 * plaintext cipher, the factory and the need to peek before opening. Ciphers can carry state from
 * packet to packet, so both sides must handle the same packets in the same order.
 */
#include "ssh/cipher/cipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <string>
#include <vector>

namespace ostrel::ssh {
namespace {

struct Suite {
  std::string_view cipher;
  std::string_view mac;  // empty for AEAD ciphers
};

void PrintTo(const Suite& suite, std::ostream* out) { *out << suite.cipher << " " << suite.mac; }

std::string suite_label(const testing::TestParamInfo<Suite>& info) {
  std::string label = std::string(info.param.cipher) + "_" + std::string(info.param.mac);
  std::replace_if(label.begin(), label.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return label;
}

// 31 is odd, so no byte value repeats within 256 positions, and the seed keeps key, IV and MAC key
// apart; seed 1 gives 1, 32, 63.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + 31 * i);
  return out;
}

std::unique_ptr<PacketCipher> make_cipher(const Suite& suite, bool encrypt) {
  const CipherSpec* spec = find_cipher(suite.cipher);
  const MacSpec* mac = suite.mac.empty() ? nullptr : find_mac(suite.mac);
  if (spec == nullptr) return nullptr;
  return new_packet_cipher(encrypt, suite.cipher, suite.mac, pattern(spec->key_size, 1), pattern(spec->iv_size, 2),
                           pattern(mac != nullptr ? mac->key_size : 0, 3));
}

// A binary packet around `payload`, padded the way `cipher` aligns packets.
Bytes frame(const PacketCipher& cipher, std::size_t payload_size) {
  const std::size_t block = cipher.block_size();
  const std::size_t unpadded = (cipher.length_excluded_from_alignment() ? 0 : 4) + 1 + payload_size;
  // Block 8 with the length counted and 9 payload bytes: unpadded is 14 and padding 2, under the
  // minimum of 4, so it becomes 10; packet_length is 20 and the packet 24 bytes, a multiple of 8.
  std::size_t padding = block - unpadded % block;
  if (padding < 4) padding += block;
  const std::size_t packet_length = 1 + payload_size + padding;
  Bytes packet = {static_cast<std::uint8_t>(packet_length >> 24), static_cast<std::uint8_t>(packet_length >> 16),
                  static_cast<std::uint8_t>(packet_length >> 8), static_cast<std::uint8_t>(packet_length),
                  static_cast<std::uint8_t>(padding)};
  Bytes body = pattern(payload_size + padding, 0x5a);
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

struct Received {
  std::uint32_t length;
  Error error;
  Bytes packet;
};

// What the transport does with bytes from the wire: peek at the prefix, then open.
Received receive(PacketCipher& receiver, std::uint32_t seq, Bytes wire) {
  const std::size_t prefix = std::min(receiver.length_prefix_size(), wire.size());
  // The peek comes first because not every mode can open a packet without it; see
  // OpenWithoutReadingTheLengthFails.
  const std::uint32_t length = receiver.peek_length(seq, std::span(wire).first(prefix));
  Error error = receiver.open(seq, wire);
  return {length, error, std::move(wire)};
}

class PacketCipherTest : public testing::TestWithParam<Suite> {
 protected:
  void SetUp() override {
    sender_ = make_cipher(GetParam(), true);
    receiver_ = make_cipher(GetParam(), false);
    ASSERT_NE(sender_, nullptr);
    ASSERT_NE(receiver_, nullptr);
  }

  Bytes seal(std::uint32_t seq, std::size_t payload_size) {
    Bytes packet = frame(*sender_, payload_size);
    sender_->seal(seq, packet);
    return packet;
  }

  std::unique_ptr<PacketCipher> sender_;
  std::unique_ptr<PacketCipher> receiver_;
};

TEST_P(PacketCipherTest, RoundTripsAStreamOfPackets) {
  // Sizes around the block boundaries and one full 32 KiB payload; the
  // sequence number wraps part-way through.
  std::uint32_t seq = 0xfffffffd;
  // Sequence number 0 falls to the fourth packet, the one with 16 payload bytes. One pair of
  // ciphers carries all eight, so state left wrong by one packet shows up in the next.
  for (std::size_t payload_size : {0, 1, 11, 16, 255, 1000, 32768, 7}) {
    SCOPED_TRACE(payload_size);
    const Bytes plain = frame(*sender_, payload_size);
    Bytes wire = plain;
    sender_->seal(seq, wire);
    ASSERT_EQ(wire.size(), plain.size() + sender_->tag_size());
    // The comparison starts after the length, which GCM leaves readable, and the padding count. It
    // covers plain.size() - 5 bytes, so the tag at the end of wire plays no part.
    EXPECT_FALSE(std::equal(plain.begin() + 5, plain.end(), wire.begin() + 5)) << "body left in the clear";

    Received got = receive(*receiver_, seq, wire);
    ASSERT_FALSE(got.error) << got.error.message();
    EXPECT_EQ(got.length, plain.size() - 4);
    EXPECT_EQ(got.packet, plain);
    ++seq;
  }
}

TEST_P(PacketCipherTest, AnyFlippedBitIsRejected) {
  const Bytes wire = seal(3, 40);
  for (std::size_t i = 0; i < wire.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes tampered = wire;
    tampered[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
    // A failed open may still move the receiver on: GCM steps its counter before it checks the
    // tag. With a shared receiver, later packets could fail for the wrong reason.
    auto receiver = make_cipher(GetParam(), false);
    Received got = receive(*receiver, 3, tampered);
    EXPECT_TRUE(got.error);
    // open gets the whole buffer whatever the peeked length says, so a flip in the length field
    // must also end as an authentication failure.
    EXPECT_EQ(got.error.message(), "packet authentication failed");
  }
}

TEST_P(PacketCipherTest, PacketOutOfOrderIsRejected) {
  seal(7, 20);  // never delivered
  const Bytes second = seal(8, 20);
  // Where the sequence number is the nonce or is authenticated, 8 opened as 7 does not match; GCM
  // ignores that number, but its receiver is one counter step behind the sender.
  EXPECT_TRUE(receive(*receiver_, 7, second).error);
}

TEST_P(PacketCipherTest, WrongSequenceNumberIsRejected) {
  if (GetParam().cipher.find("gcm") != std::string_view::npos) {
    GTEST_SKIP() << "GCM nonces come from the invocation counter, not the sequence number";
  }
  const Bytes wire = seal(7, 20);
  EXPECT_TRUE(receive(*receiver_, 6, wire).error);
}

TEST_P(PacketCipherTest, TruncatedPacketIsRejected) {
  const Bytes wire = seal(0, 20);
  const std::size_t minimum = receiver_->length_prefix_size() + receiver_->tag_size();
  // The first three sizes cannot hold both prefix and tag; for GCM, minimum - 1 is 4 + 16 - 1 =
  // 19. The last is long enough, but the missing byte shifts where the tag is read, so
  // authentication must catch it.
  for (std::size_t size : {std::size_t{0}, std::size_t{3}, minimum - 1, wire.size() - 1}) {
    SCOPED_TRACE(size);
    auto receiver = make_cipher(GetParam(), false);
    Received got = receive(*receiver, 0, Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(size)));
    EXPECT_TRUE(got.error);
  }
}

INSTANTIATE_TEST_SUITE_P(AllModes, PacketCipherTest,
                         testing::Values(Suite{"chacha20-poly1305@openssh.com", ""},
                                         Suite{"aes256-gcm@openssh.com", ""}, Suite{"aes128-gcm@openssh.com", ""},
                                         Suite{"aes256-ctr", "hmac-sha2-256"}, Suite{"aes256-ctr", "hmac-sha2-512"},
                                         Suite{"aes256-ctr", "hmac-sha2-256-etm@openssh.com"},
                                         Suite{"aes256-ctr", "hmac-sha2-512-etm@openssh.com"},
                                         Suite{"aes128-ctr", "hmac-sha2-256"}, Suite{"aes128-ctr", "hmac-sha2-512"},
                                         Suite{"aes128-ctr", "hmac-sha2-256-etm@openssh.com"},
                                         Suite{"aes128-ctr", "hmac-sha2-512-etm@openssh.com"}),
                         suite_label);

TEST(PlaintextCipherTest, PassesPacketsThroughUnchanged) {
  auto cipher = new_plaintext_cipher();
  const Bytes plain = frame(*cipher, 9);
  EXPECT_EQ(plain.size() % 8, 0u);
  Bytes wire = plain;
  cipher->seal(0, wire);
  EXPECT_EQ(wire, plain);
  Received got = receive(*cipher, 0, wire);
  ASSERT_FALSE(got.error);
  EXPECT_EQ(got.length, plain.size() - 4);
  EXPECT_EQ(got.packet, plain);
  // Two bytes cannot hold the 4-byte length field.
  EXPECT_TRUE(receive(*cipher, 0, {0, 0}).error);
}

TEST(PacketCipherFactoryTest, RefusesWhatItCannotKey) {
  const Bytes k16 = pattern(16, 1), k32 = pattern(32, 1), k64 = pattern(64, 1), iv12 = pattern(12, 2),
              iv16 = pattern(16, 2);
  struct Case {
    const char* what;
    std::string_view cipher;
    std::string_view mac;
    // These are references, so the rows share the vectors above; the temporary made by {} for the
    // ChaCha IV lives as long as the array, because the rows are brace-initialised.
    const Bytes& key;
    const Bytes& iv;
    const Bytes& mac_key;
  };
  const Case refused[] = {
      {"unknown cipher", "aes192-ctr", "hmac-sha2-256", k32, iv16, k32},
      {"plaintext is never negotiated", "none", "hmac-sha2-256", k32, iv16, k32},
      {"short key", "aes256-gcm@openssh.com", "", k16, iv12, k32},
      {"long iv", "aes128-gcm@openssh.com", "", k16, iv16, k32},
      {"half a ChaCha key", "chacha20-poly1305@openssh.com", "", k32, {}, k32},
      {"CTR without a MAC", "aes128-ctr", "", k16, iv16, k32},
      {"unknown MAC", "aes128-ctr", "hmac-sha1", k16, iv16, k32},
      {"short MAC key", "aes128-ctr", "hmac-sha2-512", k16, iv16, k32},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(new_packet_cipher(false, c.cipher, c.mac, c.key, c.iv, c.mac_key), nullptr) << c.what;
  }
  EXPECT_NE(new_packet_cipher(true, "aes128-gcm@openssh.com", "no-such-mac", k16, iv12, {}), nullptr)
      << "an AEAD cipher ignores the MAC";
  EXPECT_NE(new_packet_cipher(true, "chacha20-poly1305@openssh.com", "", k64, {}, {}), nullptr);
}

TEST(AesCtrCipherTest, OpenWithoutReadingTheLengthFails) {
  const Suite suite{"aes128-ctr", "hmac-sha2-256"};
  auto sender = make_cipher(suite, true);
  auto receiver = make_cipher(suite, false);
  Bytes wire = frame(*sender, 20);
  sender->seal(0, wire);
  // The packet is intact and the sequence number right, so the skipped peek_length alone must
  // cause the error.
  EXPECT_TRUE(receiver->open(0, wire));
}

}  // namespace
}  // namespace ostrel::ssh
