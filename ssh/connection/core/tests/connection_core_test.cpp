// The connection core with no event loop: real sessions replayed from their
// captures, and the end of the connection reaching everything that waits.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "ssh/connection/core/connection_core.h"
#include "ssh/connection/core/connection_messages.h"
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
struct CountingWaiter final : common::Signal::Waiter {
  explicit CountingWaiter(common::Signal& s) { s.attach(*this); }
  void wake() override { ++woken; }
  int woken = 0;
};

TEST(ConnectionCore, TheEndReachesEveryWaiterAndTheDriverLearnsWhy) {
  Error ended_with;
  bool protocol = true;
  int ends = 0;
  ConnectionCore core([&](const Error& reason, bool p) {
    ended_with = reason;
    protocol = p;
    ++ends;
  });
  // A session being opened, a listener with an open waiting for accept, a
  // global request and a channel request waiting for answers.
  auto [opening, open] = core.open_session();
  ASSERT_TRUE(opening);
  std::shared_ptr<ListenerState> listener;
  auto forward = core.expect_global_reply([&](bool ok, std::span<const std::uint8_t>) {
    if (ok) listener = core.add_listener("127.0.0.1", 5000);
  });
  ASSERT_FALSE(core.receive(Bytes{msg::kRequestSuccess}));
  ASSERT_TRUE(listener);
  Writer forwarded;
  forwarded.u8(msg::kChannelOpen).string("forwarded-tcpip").u32(7).u32(1 << 20).u32(32768);
  forwarded.string("127.0.0.1").u32(5000).string("10.0.0.1").u32(40000);
  ASSERT_FALSE(core.receive(forwarded.bytes()));
  ASSERT_EQ(listener->waiting.size(), 1u);
  auto waiting = listener->waiting.front();
  auto question = core.expect_global_reply({});
  auto [accepted, confirmation] = core.accept(*listener);
  ASSERT_TRUE(accepted);
  auto request = core.expect_channel_reply(*accepted);

  CountingWaiter on_open(opening->writable), on_listener(listener->wake), on_answer(question->answered),
      on_request(request->answered), on_read(accepted->readable), on_end(core.ended_signal());
  core.end(Error("ssh: link lost"));
  core.end(Error("ssh: a later end"));

  EXPECT_EQ(ends, 1);
  EXPECT_EQ(ended_with.message(), "ssh: link lost");
  EXPECT_FALSE(protocol);
  for (int woken : {on_open.woken, on_listener.woken, on_answer.woken, on_request.woken, on_read.woken, on_end.woken}) {
    EXPECT_EQ(woken, 1);
  }
  EXPECT_EQ(opening->open_error.message(), "ssh: link lost");
  EXPECT_TRUE(listener->closed);
  EXPECT_TRUE(question->done && question->error);
  EXPECT_TRUE(request->done && request->error);
  EXPECT_EQ(accepted->end.message(), "ssh: link lost");
  EXPECT_FALSE(core.has_output()) << "nothing is owed to a connection that has ended";
  EXPECT_EQ(core.memory_held(), 0u);
}

}  // namespace
}  // namespace ostrel::ssh::testing
