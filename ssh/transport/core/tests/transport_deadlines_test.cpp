// The transport's deadlines on moved time: the core is told the time and
// nothing else, so each deadline is checked to the millisecond, and what it
// ends the connection with is the same text and DISCONNECT as the driver's
// timers gave before time moved into the core.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ssh/transport/core/messages.h"
#include "ssh/transport/core/tests/core_fixtures.h"
#include "ssh/wire/wire.h"

namespace ostrel::ssh {
namespace {

using namespace std::chrono_literals;
using testing::captures;
using testing::ClearCore;
using testing::kReplaySeed;
using testing::read_file;
using testing::replay_core;

const TimePoint kStart = TimePoint{} + 1000h;

struct FailureCase {
  std::string name;
  TransportDeadlines limits;
  // Before `setup`, the core has been started at kStart and has read the
  // server's identification, so its packets are still readable.
  std::function<void(TransportCore&)> setup;
  TimePoint due;
  std::string error;
  bool tells_server;  // a DISCONNECT by application with the error as its text
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

TransportDeadlines limits(std::chrono::milliseconds key_exchange, std::chrono::milliseconds drain) {
  TransportDeadlines d;
  d.key_exchange = key_exchange;
  d.drain = drain;
  return d;
}

class DeadlineRunsOut : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DeadlineRunsOut, ExactlyWhenDueWithItsText) {
  const auto& c = GetParam();
  ClearCore cc(c.limits);
  cc.core->advance(kStart);
  ASSERT_EQ(cc.feed(Bytes{msg::kIgnore, 0, 0, 0, 0}).message(), "");
  ASSERT_EQ(cc.sent().size(), 1u);  // our KEXINIT
  c.setup(*cc.core);
  EXPECT_EQ(cc.core->next_deadline(), c.due);

  EXPECT_EQ(cc.core->on_timer(c.due - 1ms).message(), "");
  EXPECT_FALSE(cc.core->failure());
  EXPECT_FALSE(cc.core->has_output());

  EXPECT_EQ(cc.core->on_timer(c.due).message(), c.error);
  EXPECT_EQ(cc.core->failure().message(), c.error);
  EXPECT_EQ(cc.core->next_deadline(), std::nullopt);
  cc.from_core.append(cc.core->take_output());
  const auto sent = cc.sent();
  if (!c.tells_server) {
    EXPECT_TRUE(sent.empty());
    return;
  }
  ASSERT_EQ(sent.size(), 1u);
  Reader r(sent[0]);
  std::uint8_t number = 0;
  std::uint32_t reason = 0;
  std::string text;
  ASSERT_TRUE(r.u8(number) && r.u32(reason) && r.string(text));
  EXPECT_EQ(number, msg::kDisconnect);
  EXPECT_EQ(reason, msg::kReasonByApplication);
  EXPECT_EQ(text, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Deadlines, DeadlineRunsOut,
    ::testing::Values(
        FailureCase{"key_exchange", {}, [](TransportCore&) {}, kStart + 60s,
                    "ssh: key exchange did not complete within 60s", true},
        FailureCase{"key_exchange_in_milliseconds", limits(3500ms, 60s), [](TransportCore&) {}, kStart + 3500ms,
                    "ssh: key exchange did not complete within 3500ms", true},
        FailureCase{"handshake", {}, [](TransportCore& core) { core.limit_handshake(kStart + 10s); },
                    kStart + 10s, "ssh: handshake timed out", false},
        FailureCase{"drain", limits(60s, 2s), [](TransportCore& core) { core.drain_wait_began(kStart + 1s); },
                    kStart + 3s, "ssh: output to the server did not drain within 2s", true},
        // A second start while reading is stopped keeps the first.
        FailureCase{"drain_started_twice", limits(60s, 2s),
                    [](TransportCore& core) {
                      core.drain_wait_began(kStart + 1s);
                      core.drain_wait_began(kStart + 2s);
                    },
                    kStart + 3s, "ssh: output to the server did not drain within 2s", true},
        // Each byte that leaves moves the output's deadline on.
        FailureCase{"output_stalled", limits(60s, 2s),
                    [](TransportCore& core) {
                      core.output_moved(kStart + 1s);
                      core.output_moved(kStart + 1500ms);
                    },
                    kStart + 3500ms, "ssh: output to the server did not drain within 2s", true}));

// A wake-up long after several deadlines passed ends the connection with the
// one that ran out first, as separate timers would have.
TEST(Deadlines, ALateWakeUpReportsTheEarliest) {
  ClearCore cc(limits(3500ms, 2s));
  cc.core->advance(kStart);
  ASSERT_EQ(cc.feed(Bytes{msg::kIgnore, 0, 0, 0, 0}).message(), "");
  cc.core->limit_handshake(kStart + 10s);
  cc.core->drain_wait_began(kStart + 2s);
  EXPECT_EQ(cc.core->on_timer(kStart + 1h).message(), "ssh: key exchange did not complete within 3500ms");
}

// Before the server's identification it cannot read our packets: the
// deadline ends the connection without a DISCONNECT.
TEST(Deadlines, BeforeTheServersIdentificationTheServerIsNotTold) {
  SeededRandom random(1);
  auto core = replay_core(random);
  core->advance(kStart);
  ASSERT_FALSE(core->start());
  (void)core->take_output();
  EXPECT_EQ(core->on_timer(kStart + 60s).message(), "ssh: key exchange did not complete within 60s");
  EXPECT_FALSE(core->has_output());
}

// A core logged in from a captured stream, its key exchange ended at `done`.
std::unique_ptr<TransportCore> logged_in(SeededRandom& random, TimePoint started, TimePoint done,
                                         std::optional<TimePoint> handshake_deadline = std::nullopt) {
  auto core = replay_core(random);
  if (handshake_deadline) core->limit_handshake(*handshake_deadline);
  core->advance(started);
  if (core->start()) return nullptr;
  core->advance(done);
  if (core->receive(read_file(captures().front())) || !core->authenticated()) return nullptr;
  (void)core->take_output();
  return core;
}

// The event that satisfies a wait ends its deadline: nothing is due afterwards,
// however late.
TEST(Deadlines, EachIsCancelledByWhatSatisfiesIt) {
  SeededRandom random(kReplaySeed);
  // The first key exchange and the login, each a moment before its deadline.
  auto core = logged_in(random, kStart, kStart + 10s - 1ms, kStart + 10s);
  ASSERT_TRUE(core);
  EXPECT_EQ(core->next_deadline(), std::nullopt);

  core->drain_wait_began(kStart + 20s);
  EXPECT_EQ(core->next_deadline(), kStart + 80s);
  core->drain_wait_ended();
  core->output_moved(kStart + 30s);
  EXPECT_EQ(core->next_deadline(), kStart + 90s);
  core->output_idle();
  EXPECT_EQ(core->next_deadline(), std::nullopt);

  EXPECT_EQ(core->on_timer(kStart + 24h).message(), "");
  EXPECT_FALSE(core->failure());
  EXPECT_FALSE(core->has_output());
}

// A timed rekey starts an interval after the last exchange ended, not before;
// the exchange it starts runs under the key exchange deadline, and while it
// runs no second rekey is due.
TEST(Deadlines, TimedRekeyStartsWhenDue) {
  SeededRandom random(kReplaySeed);
  auto core = logged_in(random, kStart, kStart + 5s);
  ASSERT_TRUE(core);
  core->rekey_every(1h);
  EXPECT_EQ(core->next_deadline(), kStart + 5s + 1h);

  EXPECT_EQ(core->on_timer(kStart + 5s + 1h - 1ms).message(), "");
  EXPECT_FALSE(core->in_key_exchange());
  EXPECT_FALSE(core->has_output());

  EXPECT_EQ(core->on_timer(kStart + 5s + 1h).message(), "");
  EXPECT_TRUE(core->in_key_exchange());
  EXPECT_TRUE(core->has_output());  // our KEXINIT
  EXPECT_EQ(core->next_deadline(), kStart + 5s + 1h + 60s);
  EXPECT_EQ(core->on_timer(kStart + 5s + 1h + 59s).message(), "");
  EXPECT_EQ(core->on_timer(kStart + 5s + 1h + 60s).message(), "ssh: key exchange did not complete within 60s");
}

}  // namespace
}  // namespace ostrel::ssh
