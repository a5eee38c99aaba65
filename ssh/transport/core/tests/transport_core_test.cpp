// The sans-IO client core, driven by captured server streams (see
// transport_capture_tool) and by hand-made packets.
#include <gtest/gtest.h>

#include "ssh/transport/core/kex_messages.h"
#include "ssh/transport/core/messages.h"
#include "ssh/transport/core/packet_codec.h"
#include "ssh/transport/core/tests/core_fixtures.h"
#include "ssh/wire/wire.h"

namespace ostrel::ssh {
namespace {

using testing::captures;
using testing::ClearCore;
using testing::kReplaySeed;
using testing::read_file;
using testing::replay_core;

// Feeds `stream` in chunks of `chunk` bytes; the core's first error or none.
Error replay(TransportCore& core, const Bytes& stream, std::size_t chunk) {
  // Nothing here takes the core's output, so what it writes stays queued for the caller.
  if (Error err = core.start()) return err;
  // The chunk size must be at least 1 or the loop never advances. The last chunk may be shorter:
  // 20 bytes in chunks of 7 arrive as 7, 7 and 6.
  for (std::size_t off = 0; off < stream.size(); off += chunk) {
    const std::size_t n = std::min(chunk, stream.size() - off);
    if (Error err = core.receive(std::span(stream).subspan(off, n))) return err;
  }
  return {};
}

TEST(TransportCoreReplay, CapturedLoginsSucceedWhateverTheChunking) {
  const auto files = captures();
  // Without this check a missing set of captures would let the test pass having replayed nothing.
  ASSERT_FALSE(files.empty());
  for (const auto& file : files) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1 << 20}}) {
      // Seeded afresh for each run: a source already drawn from would give another cookie and
      // ephemeral key, and the captured signature would no longer verify.
      SeededRandom random(kReplaySeed);
      auto core = replay_core(random);
      EXPECT_EQ(replay(*core, read_file(file), chunk).message(), "") << file << " chunk " << chunk;
      EXPECT_TRUE(core->authenticated()) << file;
      EXPECT_EQ(core->key_exchanges(), 1u);
      EXPECT_TRUE(core->strict()) << file;
    }
  }
}

// Offsets of the payload bytes of the clear-text packets (KEXINIT and the
// reply), plus the identification line: everything the signature binds.
std::vector<std::size_t> signed_offsets(const Bytes& stream) {
  std::vector<std::size_t> out;
  std::size_t off = 0;
  while (stream[off] != '\n') out.push_back(off++);
  // Steps over the newline, which is not part of the signed identification, to the first packet.
  ++off;
  for (int i = 0; i < 2; ++i) {
    // The length is a big-endian 32-bit number that does not count its own four bytes. The top
    // byte is widened before the shift so that it cannot run into the sign bit of an int.
    const std::size_t length = (std::size_t{stream[off]} << 24) | (stream[off + 1] << 16) | (stream[off + 2] << 8) |
                               stream[off + 3];
    const std::size_t padding = stream[off + 4];
    // The payload starts after the four length bytes and the padding count. With off 0, length 12
    // and padding 4 it covers offsets 5 to 11, and the next packet starts at 16. Padding is left
    // out because the signature does not cover it, so a change there would not have to fail.
    for (std::size_t p = off + 5; p < off + 4 + length - padding; ++p) out.push_back(p);
    off += 4 + length;
  }
  return out;
}

TEST(TransportCoreReplay, AnyChangedByteOfTheSignedExchangeFailsBeforeTheHostKeyCheck) {
  for (const auto& file : captures()) {
    const Bytes original = read_file(file);
    const auto offsets = signed_offsets(original);
    // Tries one offset in eleven, a sample of the signed bytes rather than the whole set.
    for (std::size_t i = 0; i < offsets.size(); i += 11) {
      Bytes stream = original;
      stream[offsets[i]] ^= 0x01;
      SeededRandom random(kReplaySeed);
      int checks = 0;
      // The identification and algorithm lists must equal those in replay_core, since both go into
      // the signed exchange hash. With other values the replay would fail even on an unchanged
      // stream, and the test would prove nothing.
      CoreSettings s;
      s.identification = "SSH-2.0-ostrel-replay";
      s.user = "token";
      s.password = "secret";
      s.algorithms = algorithm_preferences(AlgorithmSettings{}).first;
      // Accepts whatever key it is given, so a failure cannot come from here. A count still at
      // zero shows that the signature was checked before the key was put to the caller.
      s.check_host_key = [&checks](const PublicKey&) {
        ++checks;
        return Error();
      };
      TransportCore core(std::move(s), random);
      EXPECT_TRUE(replay(core, stream, 1 << 20)) << file << " offset " << offsets[i];
      EXPECT_FALSE(core.authenticated());
      EXPECT_EQ(checks, 0) << file << " offset " << offsets[i];
    }
  }
}

TEST(TransportCoreReplay, HostKeyRejectionEndsTheExchangeWithItsText) {
  const Bytes stream = read_file(captures().front());
  SeededRandom random(kReplaySeed);
  // No user or password is set, because the refused host key ends the connection before login.
  CoreSettings s;
  s.identification = "SSH-2.0-ostrel-replay";
  s.algorithms = algorithm_preferences(AlgorithmSettings{}).first;
  s.check_host_key = [](const PublicKey&) { return Error("invalid host key: nope"); };
  TransportCore core(std::move(s), random);
  EXPECT_EQ(replay(core, stream, 1 << 20).message(), "invalid host key: nope");
  EXPECT_FALSE(core.authenticated());
}

TEST(TransportCoreReplay, MessagesWaitWhileOurKeyExchangeRuns) {
  SeededRandom random(kReplaySeed);
  auto core = replay_core(random);
  ASSERT_EQ(replay(*core, read_file(captures().front()), 1 << 20).message(), "");
  (void)core->take_output();
  const Bytes request = Writer().u8(80).string("x").boolean(false).take();

  // With no key exchange running, the message goes straight to the output; this is the contrast to
  // the held messages below.
  ASSERT_FALSE(core->send(request));
  EXPECT_TRUE(core->has_output());
  (void)core->take_output();

  // No server bytes are fed after this, so the exchange stays open until the end of the test.
  ASSERT_FALSE(core->rekey());
  EXPECT_TRUE(core->holding());
  // Taking our KEXINIT out here means that any output seen after the two sends could only come
  // from them.
  const std::size_t kexinit_bytes = core->take_output().size();
  EXPECT_GT(kexinit_bytes, 0u);
  ASSERT_FALSE(core->send(request));
  ASSERT_FALSE(core->send(request));
  EXPECT_EQ(core->held(), 2u);
  EXPECT_FALSE(core->has_output());
  // A second request to rekey while one runs changes nothing.
  ASSERT_FALSE(core->rekey());
  EXPECT_FALSE(core->has_output());
}

TEST(TransportCore, SendBeforeLoginFails) {
  SeededRandom random(1);
  auto core = replay_core(random);
  ASSERT_FALSE(core->start());
  // Before login a message is refused with an error, not held back as it is during a later rekey.
  EXPECT_TRUE(core->send(Writer().u8(80).take()));
}

TEST(TransportCore, UnknownMessageGetsUnimplementedWithItsSequenceNumber) {
  ClearCore c;
  ASSERT_EQ(c.feed(Bytes{15, 1, 2, 3}).message(), "");
  const auto sent = c.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0][0], msg::kKexInit);
  // The four bytes after the message number are the sequence number of the rejected packet, 0 for
  // the first packet from the server.
  EXPECT_EQ(sent[1], (Bytes{msg::kUnimplemented, 0, 0, 0, 0}));
}

TEST(TransportCore, IgnoreAndDebugAreDroppedWithoutStrictKex) {
  // Both payloads are complete in form, as a wrong length would be an error. The IGNORE holds an
  // empty string; the DEBUG holds a false flag, the one-byte string "x" and an empty language tag.
  for (const Bytes& payload : {Bytes{msg::kIgnore, 0, 0, 0, 0}, Bytes{msg::kDebug, 0, 0, 0, 0, 1, 'x', 0, 0, 0, 0}}) {
    ClearCore c;
    EXPECT_EQ(c.feed(payload).message(), "");
    EXPECT_EQ(c.sent().size(), 1u);  // our KEXINIT only
  }
}

TEST(TransportCore, ConnectionMessagesBeforeLoginAreFatalAndAnswered) {
  ClearCore c;
  EXPECT_EQ(c.feed(Writer().u8(94).u32(0).string("data").take()).message(),
            "ssh: unexpected message 94 before authentication");
  const auto sent = c.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1][0], msg::kDisconnect);
  // Every later call reports the same end.
  EXPECT_EQ(c.core->receive(Bytes{0}).message(), "ssh: unexpected message 94 before authentication");
}

TEST(TransportCore, ServersDisconnectIsNotAnswered) {
  ClearCore c;
  EXPECT_EQ(c.feed(Writer().u8(msg::kDisconnect).u32(2).string("bye").string("").take()).message(),
            "ssh: disconnected by server: bye (reason 2)");
  EXPECT_EQ(c.sent().size(), 1u);  // our KEXINIT only
}

// The transport's own messages are held to their fields: a byte too many or
// too few is a protocol error, answered with DISCONNECT; the server's own
// DISCONNECT is never answered, and one of another form loses its text.
TEST(TransportCore, MessagesWithBytesTooManyOrTooFewEndTheConnection) {
  // Built from our own default lists, so the intact message finds a match for each algorithm.
  // Passing false leaves out the client's strict-kex marker, which does not belong in a server's
  // message.
  const Bytes kexinit = encode_kexinit(client_kexinit(algorithm_preferences(AlgorithmSettings{}).first, false));
  struct Case {
    Bytes payload;
    std::string error;
  };
  const Case cases[] = {
      {Writer().u8(msg::kIgnore).string("padding").take(), "ssh: malformed IGNORE"},
      {Writer().u8(msg::kDebug).boolean(false).string("hi").string("").take(), "ssh: malformed DEBUG"},
      {Writer().u8(msg::kUnimplemented).u32(3).take(), "ssh: malformed UNIMPLEMENTED"},
      {kexinit, "ssh: malformed KEXINIT"},
      {Writer().u8(msg::kDisconnect).u32(2).string("bye").string("").take(), "ssh: server disconnected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const bool disconnect = c.payload[0] == msg::kDisconnect;
    {
      ClearCore whole;
      const Error err = whole.feed(c.payload);
      // The intact payload shows that the failures below come from the damage alone; DISCONNECT is
      // the exception, as it ends the connection even when well formed.
      EXPECT_EQ(!err, !disconnect) << err.message();
    }
    Bytes trailing = c.payload;
    trailing.push_back(0);
    // One copy has a byte left over, the other stops a byte short. The shortened IGNORE, for
    // instance, announces 7 bytes of text but carries 6.
    for (const Bytes& broken : {trailing, Bytes(c.payload.begin(), c.payload.end() - 1)}) {
      // Each broken payload needs a new core, since a failed one keeps reporting its first error.
      ClearCore core;
      EXPECT_EQ(core.feed(broken).message(), c.error);
      const auto sent = core.sent();
      ASSERT_EQ(sent.size(), disconnect ? 1u : 2u);  // our KEXINIT, then our DISCONNECT
      if (disconnect) continue;
      Reader r(sent[1]);
      std::uint8_t number = 0;
      std::uint32_t reason = 0;
      ASSERT_TRUE(r.u8(number) && r.u32(reason));
      EXPECT_EQ(number, msg::kDisconnect);
      EXPECT_EQ(reason, msg::kReasonProtocolError);
    }
  }
}

// Our DISCONNECT carries the reason code the caller chose and the cause as its text.
TEST(TransportCore, ShutDownSendsItsReasonCodeAndCause) {
  // Two different codes show that the caller's value is passed on and not replaced by a fixed one.
  for (const std::uint32_t code : {msg::kReasonProtocolError, msg::kReasonByApplication}) {
    ClearCore c;
    // The IGNORE gets the connection under way and draws no reply, so our KEXINIT is the only
    // packet sent before the shutdown.
    ASSERT_EQ(c.feed(Bytes{msg::kIgnore, 0, 0, 0, 0}).message(), "");
    c.core->shut_down(Error("ssh: protocol error: data for a channel that is not open"), code);
    // shut_down is called on the core directly, not through feed, so its output has to be handed
    // to the decoder here.
    c.from_core.append(c.core->take_output());
    const auto sent = c.sent();
    ASSERT_EQ(sent.size(), 2u);
    Reader r(sent[1]);
    std::uint8_t number = 0;
    std::uint32_t reason = 0;
    std::span<const std::uint8_t> text;
    ASSERT_TRUE(r.u8(number) && r.u32(reason) && r.string(text));
    EXPECT_EQ(number, msg::kDisconnect);
    EXPECT_EQ(reason, code);
    EXPECT_EQ(std::string(text.begin(), text.end()), "ssh: protocol error: data for a channel that is not open");
    EXPECT_EQ(c.core->failure().message(), "ssh: protocol error: data for a channel that is not open");
  }
}

// A flood of unknown messages in one read: each call stops once its own
// replies reach the limit and keeps the rest, and every message is answered in
// the end by calls that bring nothing new.
TEST(TransportCore, OwnOutputOfOneReceiveIsBounded) {
  // Must yield enough replies to reach the output limit at least twice. An SSH packet takes at
  // least 16 bytes, so 20000 replies come to 320000 bytes or more; a much higher limit would need
  // a larger count.
  constexpr std::size_t kMessages = 20000;
  ClearCore c;
  // Started by hand and its output dropped, so that our KEXINIT is not counted among the replies.
  ASSERT_FALSE(c.core->start());
  (void)c.core->take_output();
  const std::string ident = "SSH-2.0-test\r\n";
  Bytes in(ident.begin(), ident.end());
  PacketEncoder enc;
  SeededRandom pad(2);
  // The encoder appends, so the identification line and the packets form one continuous stream for
  // a single receive.
  for (std::size_t i = 0; i < kMessages; ++i) ASSERT_FALSE(enc.encode(Bytes{15}, pad, in));

  ASSERT_FALSE(c.core->receive(in));
  std::size_t calls = 1;
  std::size_t replies = 0;
  while (true) {
    // The limit is checked before the output is taken, while it still holds what the last call
    // produced.
    ASSERT_LE(c.core->output_size(), TransportCore::kMaxOutputPerReceive);
    const Bytes out = c.core->take_output();
    c.from_core.append(out);
    replies += c.sent().size();
    if (!c.core->input_waiting()) break;
    // An empty span adds no input, so this call can only work through packets left from before.
    // Taking the output first gives it room to write more replies.
    ASSERT_FALSE(c.core->receive({}));
    ++calls;
  }
  // An exact match shows that stopping and resuming neither loses a message nor answers one twice.
  EXPECT_EQ(replies, kMessages);
  EXPECT_GT(calls, 2u);
}

}  // namespace
}  // namespace ostrel::ssh
