// The deadlines of the answers the core waits for, on a clock the test
// moves: each wait is given up exactly when due, not a moment before, an
// answer takes its deadline away, and the end names what went unanswered.
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "ssh/connection/core/connection_core.h"
#include "ssh/connection/core/connection_messages.h"
#include "ssh/wire/wire.h"

namespace ostrel::ssh::testing {
namespace {

using namespace std::chrono_literals;
using TimePoint = TimePoint;

// A core whose end the test sees, with the session channel 0 open, on
// channel id 9 at the server's side.
struct DeadlineRig {
  explicit DeadlineRig(Clock::duration timeout)
      : core([this](const Error& reason, bool p) {
          ended_with = reason.message();
          protocol = p;
        },
        timeout) {}

  ChannelId open_channel(TimePoint now) {
    const ChannelId channel = core.open_session(now)->id;
    EXPECT_FALSE(core.receive(
        Writer().u8(msg::kChannelOpenConfirmation).u32(channel.local).u32(9).u32(1 << 20).u32(32768).take()));
    return channel;
  }

  ConnectionCore core;
  std::string ended_with;
  bool protocol = true;
};

struct WaitCase {
  const char* what;  // as the end names it
  // Starts the wait at `now` (and whatever it needs before); returns the
  // server's answer to it.
  std::function<Bytes(DeadlineRig&, TimePoint now)> start;
};

const WaitCase kWaits[] = {
    {"the session open",
     [](DeadlineRig& rig, TimePoint now) {
       const ChannelId channel = rig.core.open_session(now)->id;
       return Writer().u8(msg::kChannelOpenConfirmation).u32(channel.local).u32(9).u32(1 << 20).u32(32768).take();
     }},
    {"tcpip-forward",
     [](DeadlineRig& rig, TimePoint now) {
       (void)rig.core.expect_global_reply("tcpip-forward", {}, now);
       return Bytes{msg::kRequestSuccess};
     }},
    {"cancel-tcpip-forward",
     [](DeadlineRig& rig, TimePoint now) {
       (void)rig.core.expect_global_reply("cancel-tcpip-forward", {}, now);
       return Bytes{msg::kRequestFailure};
     }},
    {"the exec request",
     [](DeadlineRig& rig, TimePoint now) {
       const ChannelId channel = rig.open_channel(now);
       (void)rig.core.expect_channel_reply(channel, "exec", now);
       return Writer().u8(msg::kChannelSuccess).u32(channel.local).take();
     }},
};

const TimePoint kStart = TimePoint{} + 1000s;

TEST(ConnectionCoreDeadline, AWaitIsGivenUpExactlyWhenDueNamingWhatWentUnanswered) {
  struct Timeout {
    Clock::duration length;
    const char* text;
  };
  for (const Timeout timeout : {Timeout{60s, "60s"}, Timeout{150ms, "150ms"}}) {
    for (const WaitCase& c : kWaits) {
      DeadlineRig rig(timeout.length);
      (void)c.start(rig, kStart);
      const TimePoint due = kStart + timeout.length;
      EXPECT_EQ(rig.core.next_deadline(), std::optional(due)) << c.what;

      rig.core.on_timer(due - 1ns);
      EXPECT_FALSE(rig.core.ended()) << c.what << ": given up before its deadline";
      EXPECT_EQ(rig.core.next_deadline(), std::optional(due)) << c.what;

      rig.core.on_timer(due);
      ASSERT_TRUE(rig.core.ended()) << c.what << ": not given up when due";
      EXPECT_EQ(rig.ended_with, "ssh: no answer to " + std::string(c.what) + " within " + timeout.text);
      EXPECT_FALSE(rig.protocol) << c.what << ": a silent server broke no rule";
      EXPECT_EQ(rig.core.next_deadline(), std::nullopt) << c.what;
    }
  }
}

TEST(ConnectionCoreDeadline, AnAnswerTakesTheDeadlineAway) {
  for (const WaitCase& c : kWaits) {
    DeadlineRig rig(60s);
    const Bytes answer = c.start(rig, kStart);
    rig.core.on_timer(kStart + 59s);
    ASSERT_FALSE(rig.core.receive(answer)) << c.what;
    EXPECT_EQ(rig.core.next_deadline(), std::nullopt) << c.what;
    rig.core.on_timer(kStart + 3600s);
    EXPECT_FALSE(rig.core.ended()) << c.what << ": ended by a wait that was answered";
  }
}

TEST(ConnectionCoreDeadline, WaitsFallDueInTheOrderTheyBeganWhateverIsAnsweredBetween) {
  DeadlineRig rig(60s);
  auto first = rig.core.expect_global_reply("tcpip-forward", {}, kStart);
  auto channel = rig.open_channel(kStart + 10s);
  auto second = rig.core.expect_channel_reply(channel, "exec", kStart + 20s);
  auto third = rig.core.expect_global_reply("cancel-tcpip-forward", {}, kStart + 30s);
  EXPECT_EQ(rig.core.next_deadline(), std::optional(kStart + 60s));

  // Global replies answer in order: this one answers the first request.
  ASSERT_FALSE(rig.core.receive(Bytes{msg::kRequestSuccess}));
  ASSERT_TRUE(first->done);
  EXPECT_EQ(rig.core.next_deadline(), std::optional(kStart + 80s));
  rig.core.on_timer(kStart + 79s);
  EXPECT_FALSE(rig.core.ended());

  // The channel's close answers its request with an error: no more deadline.
  rig.core.close_channel(channel);
  ASSERT_TRUE(second->done);
  EXPECT_EQ(rig.core.next_deadline(), std::optional(kStart + 90s));
  rig.core.on_timer(kStart + 90s);
  EXPECT_EQ(rig.ended_with, "ssh: no answer to cancel-tcpip-forward within 60s");
  EXPECT_TRUE(third->done && third->error);
}

TEST(ConnectionCoreDeadline, ASessionOpenDroppedByItsCallerIsWaitedForNoMore) {
  DeadlineRig rig(60s);
  const ChannelId channel = rig.core.open_session(kStart)->id;
  rig.core.drop_channel(channel);
  EXPECT_EQ(rig.core.next_deadline(), std::nullopt);
  rig.core.on_timer(kStart + 3600s);
  EXPECT_FALSE(rig.core.ended());
}

}  // namespace
}  // namespace ostrel::ssh::testing
