// The connection core with no event loop: real sessions replayed from their
// captures, and the end of the connection reaching everything that waits.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "ssh/connection/core/connection_core.h"
#include "ssh/connection/core/connection_messages.h"
#include "ssh/connection/core/connection_state.h"
#include "ssh/connection/core/tests/connection_script.h"
#include "ssh/wire/wire.h"

namespace ostrel::ssh::testing {
namespace {

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(ConnectionCoreReplay, CapturedSessionsPlayWithoutAnErrorAndWithinEveryBound) {
  struct Case {
    const char* seed;
    std::size_t min_channels;
    std::size_t min_bytes_read;
  };
  // Each capture is a real session with the relay simulator; played into a
  // bare core it must find every listener, channel and window where the
  // session left them: one misrouted open or window would be a protocol error.
  const Case cases[] = {
      {"session-lines", 1, 100},
      {"bulk-both-ways", 1, 4096},
      {"200-channels-at-once", 20, 1},
      {"slow-reader-beside-fast", 2, 1024},
      {"forward-port-zero", 0, 0},
      {"forward-refused", 0, 0},
      {"close-listener-twice", 0, 0},
  };
  const std::filesystem::path corpus = std::filesystem::path(OSTREL_SOURCE_DIR) / "ssh/connection/core/tests/fuzz_corpus/connection";
  for (const Case& c : cases) {
    const Bytes script = read_file(corpus / c.seed);
    ASSERT_FALSE(script.empty()) << c.seed;
    ScriptPlayer player(script);
    const Error err = player.run();
    EXPECT_FALSE(err) << c.seed << ": " << err.message();
    EXPECT_EQ(player.violation(), "") << c.seed;
    EXPECT_GE(player.channels(), c.min_channels) << c.seed;
    EXPECT_GE(player.bytes_read(), c.min_bytes_read) << c.seed;
  }
}

// A waiting task as the core sees one.
struct CountingWaiter final : task::Signal::Waiter {
  explicit CountingWaiter(task::Signal& s) { s.attach(*this); }
  void wake() override { ++woken; }
  int woken = 0;
};

TEST(ConnectionCore, TheEndReachesEveryWaiterAndTheDriverLearnsWhy) {
  Error ended_with;
  bool protocol = true;
  int ends = 0;
  ConnectionCore core(
      [&](const Error& reason, bool p) {
        ended_with = reason;
        protocol = p;
        ++ends;
      },
      std::chrono::seconds(60));
  // A session being opened, a listener with an open waiting for accept, a
  // global request and a channel request waiting for answers.
  const auto opened = core.open_session({});
  ASSERT_TRUE(opened);
  const ChannelId opening = opened->id;
  std::optional<ListenerId> listener;
  auto forward = core.expect_global_reply(
      "tcpip-forward", [&](bool ok, std::span<const std::uint8_t>) {
        if (ok) listener = core.add_listener("127.0.0.1", 5000);
      },
      {});
  ASSERT_FALSE(core.receive(Bytes{msg::kRequestSuccess}));
  ASSERT_TRUE(listener);
  Writer forwarded;
  forwarded.u8(msg::kChannelOpen).string("forwarded-tcpip").u32(7).u32(1 << 20).u32(32768);
  forwarded.string("127.0.0.1").u32(5000).string("10.0.0.1").u32(40000);
  ASSERT_FALSE(core.receive(forwarded.bytes()));
  ASSERT_EQ(core.listener_state(*listener)->waiting.size(), 1u);
  auto question = core.expect_global_reply("keepalive", {}, {});
  const auto next = core.accept(*listener);
  ASSERT_TRUE(next);
  const ChannelId accepted = *next;
  auto request = core.expect_channel_reply(accepted, "exec", {});

  CountingWaiter on_open(core.writable_signal(opening)), on_listener(core.listener_signal(*listener)),
      on_answer(question->answered), on_request(request->answered), on_read(core.readable_signal(accepted)),
      on_end(core.ended_signal());
  core.end(Error("ssh: link lost"));
  core.end(Error("ssh: a later end"));

  EXPECT_EQ(ends, 1);
  EXPECT_EQ(ended_with.message(), "ssh: link lost");
  EXPECT_FALSE(protocol);
  for (int woken : {on_open.woken, on_listener.woken, on_answer.woken, on_request.woken, on_read.woken, on_end.woken}) {
    EXPECT_EQ(woken, 1);
  }
  ASSERT_TRUE(core.open_result(opening));
  EXPECT_EQ(core.open_result(opening)->message(), "ssh: link lost");
  EXPECT_TRUE(core.listener_state(*listener)->closed);
  EXPECT_TRUE(question->done && question->error);
  EXPECT_TRUE(request->done && request->error);
  EXPECT_EQ(core.channel_state(accepted)->end.message(), "ssh: link lost");
  EXPECT_FALSE(core.has_output()) << "nothing is owed to a connection that has ended";
  EXPECT_EQ(core.memory_held(), 0u);
}

// A server that forwards connections to one listener and sends data within
// the windows the core grants, the core's readers played by the test.
class ForwardingServer {
 public:
  ForwardingServer() {
    auto reply = core.expect_global_reply(
        "tcpip-forward", [this](bool ok, std::span<const std::uint8_t>) {
          if (ok) listener = core.add_listener("127.0.0.1", 5000);
        },
        {});
    EXPECT_FALSE(core.receive(Bytes{msg::kRequestSuccess}));
  }

  // A forwarded connection, opened by the server and accepted at once.
  std::optional<ChannelId> forward() {
    Writer open;
    open.u8(msg::kChannelOpen).string("forwarded-tcpip").u32(next_remote_++).u32(1 << 20).u32(32768);
    open.string("127.0.0.1").u32(5000).string("10.0.0.1").u32(40000);
    EXPECT_FALSE(core.receive(open.bytes()));
    const auto next = core.accept(*listener);
    drain();
    return next;
  }

  std::optional<ChannelId> session() {
    const auto opened = core.open_session({});
    if (!opened) return std::nullopt;
    EXPECT_FALSE(core.receive(
        Writer().u8(msg::kChannelOpenConfirmation).u32(opened->id.local).u32(next_remote_++).u32(1 << 20).u32(32768).take()));
    drain();
    return opened->id;
  }

  const ChannelState& state(ChannelId channel) const { return *core.channel_state(channel); }

  // Sends up to `n` bytes within the channel's window; returns how many went.
  std::size_t send(ChannelId channel, std::size_t n) {
    std::size_t sent = 0;
    while (sent < n && state(channel).receive_window > 0) {
      const std::size_t piece = std::min<std::size_t>({n - sent, state(channel).receive_window, kPiece.size()});
      EXPECT_FALSE(core.receive(Writer()
                                    .u8(msg::kChannelData)
                                    .u32(channel.local)
                                    .string(std::span(kPiece).first(piece))
                                    .take()));
      sent += piece;
    }
    return sent;
  }

  // Moves `n` bytes through the channel, the reader taking all it gets.
  void transfer(ChannelId channel, std::size_t n) {
    for (std::size_t moved = 0; moved < n;) {
      const std::size_t sent = send(channel, n - moved);
      ASSERT_GT(sent, 0u) << "the window stayed shut under a reader that keeps up";
      read_all(channel);
      drain();
      moved += sent;
    }
  }

  void read_all(ChannelId channel) {
    while (core.read(channel, buffer_) > 0) {
    }
  }

  void drain() {
    testing::drain(core);
  }

  ConnectionCore core{[](const Error&, bool) {}, std::chrono::seconds(60)};
  std::optional<ListenerId> listener;

 private:
  static inline const Bytes kPiece = Bytes(ConnectionCore::kForwardedMaxPacket, 0x42);
  std::uint32_t next_remote_ = 100;
  Bytes buffer_ = Bytes(1 << 20);
};

// Window granted cannot be taken back: whatever the other channels hold
// (never used, grown by a bulk load then idle, stalled with a full window),
// the next forwarded channel is served at once, the session channel never
// waits behind forwarded ones, and received data stays within the bound.
TEST(ConnectionCoreWindow, NoStateOfOtherChannelsStarvesANewOneOrTheSession) {
  struct Case {
    std::string_view name;
    std::size_t idle;        // opened, never used
    std::size_t bulk;        // 4 MiB moved each, then idle
    std::size_t stalled;     // their readers stopped with the window full
  };
  const Case cases[] = {
      {"1,024 never-used channels", 1024, 0, 0},
      {"48 channels after a 4 MiB upload each", 0, 48, 0},
      {"4,000 channels mixed with 50 stalled data sources", 3900, 50, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardingServer server;
    ASSERT_TRUE(server.listener);
    auto session = server.session();
    ASSERT_TRUE(session);
    std::vector<ChannelId> held;
    for (std::size_t i = 0; i < c.bulk; ++i) {
      held.push_back(*server.forward());
      server.transfer(held.back(), 4 << 20);
    }
    for (std::size_t i = 0; i < c.stalled; ++i) {
      held.push_back(*server.forward());
      // The reader stops: the server fills the window and the data waits.
      for (int round = 0; round < 4; ++round) {
        server.send(held.back(), ConnectionCore::kWindow);
        server.drain();
      }
      EXPECT_EQ(server.state(held.back()).receive_window, 0u);
    }
    for (std::size_t i = 0; i < c.idle; ++i) held.push_back(*server.forward());
    if (c.bulk > 0) {
      EXPECT_GT(server.core.forwarded_budget().granted, 0u) << "the bulk channels grew past their floors";
    }

    // The next channel starts with its floor and keeps getting it back.
    auto next = server.forward();
    ASSERT_TRUE(next);
    EXPECT_GE(server.state(*next).receive_window, ConnectionCore::kStartWindow);
    server.transfer(*next, 1 << 20);
    EXPECT_GE(std::uint64_t{server.state(*next).receive_window}, ConnectionCore::kWindowFloor / 2);

    // The session moves its whole window again and again, never queued.
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(server.send(*session, ConnectionCore::kWindow), ConnectionCore::kWindow);
      server.read_all(*session);
      EXPECT_FALSE(server.state(*session).awaiting_window);
      EXPECT_EQ(server.state(*session).receive_window, ConnectionCore::kWindow);
      server.drain();
    }

    EXPECT_LE(server.core.forwarded_budget().granted, ConnectionCore::kWindowBudget);
    EXPECT_LE(server.core.received_held(), ConnectionCore::kMaxReceivedHeld);
    EXPECT_FALSE(server.core.ended());
  }
}

// Under the cap every channel holds its floor; stalled ones hold their data.
// A channel closed on both sides while its data is still unread keeps its
// place under the cap, or a server could fill and close channels without end.
TEST(ConnectionCoreWindow, ReceivedDataStaysWithinTheBoundUpToTheChannelCap) {
  ForwardingServer server;
  ASSERT_TRUE(server.listener);
  std::vector<ChannelId> channels;
  while (auto channel = server.forward()) {
    server.send(*channel, ConnectionCore::kWindow);  // nobody reads
    channels.push_back(*channel);
  }
  EXPECT_EQ(channels.size(), ConnectionCore::kMaxChannels);
  EXPECT_LE(server.core.received_held(), ConnectionCore::kMaxReceivedHeld);

  // The server closes one; its unread data keeps it in the table.
  const ChannelId first = channels.front();
  EXPECT_FALSE(server.core.receive(Writer().u8(msg::kChannelClose).u32(first.local).take()));
  server.drain();
  EXPECT_TRUE(server.state(first).lingering);
  EXPECT_EQ(server.core.channel_count(), ConnectionCore::kMaxChannels);
  std::string refused;
  server.core.on_refused(*server.listener, [&](std::string_view why) { refused = why; });
  EXPECT_FALSE(server.forward()) << "no room while the closed channel's data waits";
  EXPECT_EQ(refused, "too many channels");

  // Once its reader took the data, the slot is free again.
  server.read_all(first);
  EXPECT_TRUE(server.state(first).released);
  EXPECT_EQ(server.core.channel_count(), ConnectionCore::kMaxChannels - 1);
  auto again = server.forward();
  ASSERT_TRUE(again);
  EXPECT_GE(server.state(*again).receive_window, ConnectionCore::kStartWindow);
  EXPECT_EQ(again->local, first.local) << "the freed number is given out again";
  EXPECT_NE(again->generation, first.generation);
  EXPECT_TRUE(server.state(first).released) << "the old channel's handle still finds its own state";
}

// A listener dropped with opens waiting refuses each of them; when the
// refusals find the outbox full, the connection ends under the loop.
TEST(ConnectionCoreWindow, AbandonSurvivesTheOutboxFillingMidway) {
  ForwardingServer server;
  ASSERT_TRUE(server.listener);
  for (std::uint32_t i = 0; i < 3; ++i) {
    Writer open;
    open.u8(msg::kChannelOpen).string("forwarded-tcpip").u32(900 + i).u32(1 << 20).u32(32768);
    open.string("127.0.0.1").u32(5000).string("10.0.0.1").u32(40000);
    ASSERT_FALSE(server.core.receive(open.bytes()));
  }
  const Bytes request = Writer().u8(msg::kGlobalRequest).string("keepalive@openssh.com").boolean(true).take();
  for (std::size_t i = 0; i + 1 < ConnectionCore::kMaxQueuedMessages; ++i) ASSERT_FALSE(server.core.receive(request));
  const ListenerId listener = *server.listener;
  EXPECT_FALSE(server.core.abandon(listener)) << "no cancellation is owed to a connection that ended";
  EXPECT_TRUE(server.core.ended()) << "the outbox overflowed";
  EXPECT_EQ(server.core.listener_state(listener), nullptr) << "an abandoned listener is forgotten";
}

}  // namespace
}  // namespace ostrel::ssh::testing
