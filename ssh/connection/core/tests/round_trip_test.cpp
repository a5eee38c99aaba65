// Receive windows sized from the measured path: a server that sends as fast
// as the window lets it, through a simulated link of a given rate and round
// trip, into a bare core whose reader keeps up. Time is the simulation's.
#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "ssh/connection/core/connection_core.h"
#include "ssh/connection/core/connection_messages.h"
#include "ssh/connection/core/connection_state.h"
#include "ssh/connection/core/tests/connection_script.h"
#include "ssh/wire/wire.h"

namespace ostrel::ssh::testing {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A forwarded channel the server opens on a listener of ours, accepted at
// `now`, its confirmation queued; nothing when the core refused a step.
std::optional<ChannelId> accept_forwarded(ConnectionCore& core, TimePoint now) {
  std::optional<ListenerId> listener;
  auto reply = core.expect_global_reply(
      "tcpip-forward", [&](bool ok, std::span<const std::uint8_t>) {
        if (ok) listener = core.add_listener("127.0.0.1", 5000);
      },
      now);
  if (core.receive(Bytes{msg::kRequestSuccess}) || !listener) return std::nullopt;
  Writer open;
  open.u8(msg::kChannelOpen).string("forwarded-tcpip").u32(7).u32(1 << 20).u32(32768);
  open.string("127.0.0.1").u32(5000).string("10.0.0.1").u32(40000);
  if (core.receive(open.bytes())) return std::nullopt;
  core.set_time(now);
  return core.accept(*listener);
}

// The server's side of one forwarded channel and the link between us: the
// server puts what its window allows into a queue without bound (its own
// buffers and the bottleneck's, the worst case for whatever waits behind
// them), the link clocks the queue out at its rate, and each packet and
// each adjustment takes half the round trip to cross.
class SimulatedPath {
 public:
  static constexpr std::uint32_t kPacket = 32768;
  static constexpr Clock::duration kTick = microseconds(250);

  SimulatedPath(double mbit, Clock::duration rtt) : rate_(mbit * 1e6 / 8), one_way_(rtt / 2) {
    const std::optional<ChannelId> accepted = accept_forwarded(core, now_);
    EXPECT_TRUE(accepted);
    channel = *accepted;
    // The confirmation's window, on its way with the confirmation.
    in_flight_adjusts_.push_back({now_ + one_way_, state().receive_window});
    take_adjusts();
  }

  const ChannelState& state() const { return *core.channel_state(channel); }
  double rate() const { return rate_; }

  // Runs for `d`, the service sending whenever `busy`, or `trickle` bytes
  // every `trickle_every` when not; returns the bytes delivered meanwhile.
  std::uint64_t run(Clock::duration d, bool busy, std::uint32_t trickle = 0,
                    Clock::duration trickle_every = milliseconds(100)) {
    std::uint64_t delivered = 0;
    for (const TimePoint end = now_ + d; now_ < end;) {
      now_ += kTick;
      while (!in_flight_adjusts_.empty() && in_flight_adjusts_.front().first <= now_) {
        server_window_ += in_flight_adjusts_.front().second;
        in_flight_adjusts_.pop_front();
      }
      if (busy) {
        send(UINT64_MAX);
      } else if (trickle > 0 && now_ >= next_trickle_) {
        send(trickle);
        next_trickle_ = now_ + trickle_every;
      }
      serialize();
      while (!on_wire_.empty() && on_wire_.front().first <= now_) {
        deliver(on_wire_.front().second);
        delivered += on_wire_.front().second;
        on_wire_.pop_front();
      }
      max_queued_ = std::max(max_queued_, queued_);
      min_window_ = std::min(min_window_, std::uint64_t{state().receive_window} + state().received.size());
    }
    return delivered;
  }

  // What waited at the bottleneck at most, and the least window the
  // channel had, since the last call.
  std::uint64_t take_max_queued() { return std::exchange(max_queued_, 0); }
  std::uint64_t take_min_window() { return std::exchange(min_window_, UINT64_MAX); }

  ConnectionCore core{[](const Error&, bool) {}, std::chrono::seconds(60)};
  ChannelId channel;

 private:
  void send(std::uint64_t want) {
    while (want > 0 && server_window_ > 0) {
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>({want, server_window_, kPacket}));
      queue_.push_back(n);
      queued_ += n;
      server_window_ -= n;
      want -= n;
    }
  }

  void serialize() {
    credit_ += rate_ * std::chrono::duration<double>(kTick).count();
    while (!queue_.empty() && credit_ >= queue_.front()) {
      credit_ -= queue_.front();
      queued_ -= queue_.front();
      on_wire_.push_back({now_ + one_way_, queue_.front()});
      queue_.pop_front();
    }
    // An idle link saves up no time to send in later.
    if (queue_.empty()) credit_ = std::min(credit_, double{kPacket});
  }

  void deliver(std::uint32_t n) {
    core.set_time(now_);
    const Error err = core.receive(
        Writer().u8(msg::kChannelData).u32(channel.local).string(std::span(kPayload).first(n)).take());
    ASSERT_FALSE(err) << err.message();
    while (core.read(channel, buffer_) > 0) {
    }
    take_adjusts();
  }

  void take_adjusts() {
    while (core.has_output()) {
      const Bytes message = take_message(core);
      if (message.empty() || message[0] != msg::kChannelWindowAdjust) continue;
      const auto adjust = msg::parse_window_adjust(std::span(message).subspan(1));
      ASSERT_TRUE(adjust);
      in_flight_adjusts_.push_back({now_ + one_way_, adjust->bytes});
    }
  }

  void drain() { testing::drain(core); }

  static inline const Bytes kPayload = Bytes(kPacket, 0x42);
  const double rate_;  // bytes per second
  const Clock::duration one_way_;
  TimePoint now_ = TimePoint{} + std::chrono::hours(1);
  std::uint64_t server_window_ = 0;
  std::deque<std::pair<TimePoint, std::uint32_t>> in_flight_adjusts_;
  std::deque<std::uint32_t> queue_;
  std::uint64_t queued_ = 0;
  double credit_ = 0;
  std::deque<std::pair<TimePoint, std::uint32_t>> on_wire_;
  TimePoint next_trickle_{};
  std::uint64_t max_queued_ = 0;
  std::uint64_t min_window_ = UINT64_MAX;
  Bytes buffer_ = Bytes(1 << 20);
};

struct PathCase {
  std::string_view name;
  double mbit;
  Clock::duration rtt;
};

double bdp(const SimulatedPath& path, Clock::duration rtt) {
  return path.rate() * std::chrono::duration<double>(rtt).count();
}

// A full path: the window settles near the bandwidth-delay product and a
// quarter, plus a few packets, wherever that lies (below kWindow on a short
// or slow link, beyond it on a long fat one), so the link stays full while
// what waits at the bottleneck stays near a quarter of a round trip.
TEST(PacedWindow, SettlesNearTheBandwidthDelayProductAndKeepsTheLinkFull) {
  const PathCase cases[] = {
      {"50 Mbit/s, 40 ms", 50, milliseconds(40)},
      {"200 Mbit/s, 80 ms", 200, milliseconds(80)},
      {"400 Mbit/s, 80 ms: beyond kWindow", 400, milliseconds(80)},
      {"1 Gbit/s, 2 ms", 1000, milliseconds(2)},
      {"10 Mbit/s, 300 ms", 10, milliseconds(300)},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedPath path(c.mbit, c.rtt);
    path.run(seconds(5), true);
    (void)path.take_max_queued();
    const std::uint64_t delivered = path.run(seconds(2), true);
    const double product = bdp(path, c.rtt);
    EXPECT_GE(delivered, 0.9 * path.rate() * 2) << "the link stays full";
    // The product over the round trip and a millisecond for the ends, a
    // quarter more and four packets; a tenth over it for the rate the
    // simulation's coarse clock shows.
    const double paced = (1.25 * path.rate() * std::chrono::duration<double>(c.rtt + milliseconds(1)).count() +
                          4 * 32768) * 1.1;
    const double goal = path.state().window_goal;
    EXPECT_GE(goal, product);
    EXPECT_LE(goal, paced) << "near the path's product, not the largest window";
    if (product > ConnectionCore::kWindow) {
      EXPECT_GT(goal, ConnectionCore::kWindow);
    }
    // What waits at the bottleneck: never much beyond what the window holds
    // over the product (a packet for the link's clock).
    EXPECT_LE(path.take_max_queued(), paced - product + 32768);
    // Never less than the path's round trip, and close to it.
    EXPECT_GE(path.core.round_trip(), c.rtt);
    EXPECT_LE(path.core.round_trip(), c.rtt + milliseconds(2));
  }
}

// A short bulk transfer on a fresh channel (a database's COPY of 50 MB, a
// few dozen round trips of the link) spends little of its time growing the
// window from the floor.
TEST(PacedWindow, AShortTransferOnAFreshChannelTakesLittleMoreThanTheLinkNeeds) {
  struct Case {
    double mbit;
    int rtt_ms;
  };
  for (const Case c : {Case{200, 80}, Case{50, 40}}) {
    SCOPED_TRACE(std::to_string(c.mbit) + " Mbit/s, " + std::to_string(c.rtt_ms) + " ms");
    SimulatedPath path(c.mbit, milliseconds(c.rtt_ms));
    constexpr std::uint64_t kSize = 50'000'000;
    std::uint64_t delivered = 0;
    Clock::duration took{};
    while (delivered < kSize && took < seconds(60)) {
      delivered += path.run(milliseconds(1), true);
      took += milliseconds(1);
    }
    const std::chrono::duration<double> needs =
        std::chrono::duration<double>(kSize / path.rate()) + milliseconds(c.rtt_ms / 2);
    EXPECT_LE(std::chrono::duration<double>(took).count(), 1.1 * needs.count());
  }
}

// Idle and quiet stretches lengthen round trips and lower rates, never
// the other way, so neither leaves the channel short: after a long idle
// the full window is there at once, and after a long trickle the window is
// still at least its floor and grows back within a few round trips.
TEST(PacedWindow, IdleOrTricklingSourcesKeepTheEstimateAndNeverStarve) {
  SimulatedPath path(50, milliseconds(40));
  path.run(seconds(4), true);
  const std::uint32_t busy_goal = path.state().window_goal;
  const Clock::duration least = path.core.round_trip();

  path.run(seconds(60), false);
  EXPECT_EQ(path.core.round_trip(), least);
  // One round trip and a little after the source wakes, the link is full:
  // nothing ramps from the floor again.
  const std::uint64_t first = path.run(milliseconds(40) + milliseconds(200), true);
  EXPECT_GE(first, 0.8 * path.rate() * 0.2);
  EXPECT_GE(path.state().window_goal, busy_goal * 3 / 4);

  // A trickle for a minute: every round trip measured is long and slow,
  // enough of them to replace every rate kept from the busy time.
  (void)path.take_min_window();
  const std::uint64_t before = path.state().pace.samples();
  path.run(seconds(60), false, 16384, milliseconds(100));
  EXPECT_GT(path.state().pace.samples(), before + ChannelPace::kRateSamples);
  EXPECT_EQ(path.core.round_trip(), least);
  EXPECT_GE(path.take_min_window(), ConnectionCore::kWindowFloor / 2) << "the window never closes";
  EXPECT_GE(path.state().window_goal, ConnectionCore::kWindowFloor);
  path.run(seconds(1), true);
  EXPECT_GE(path.run(seconds(1), true), 0.9 * path.rate());
}

// A server that lies with its timing moves the goal only between the floor
// and kMaxWindow, and the budget holds whatever it does.
TEST(PacedWindow, AServerCannotTimeTheWindowShutOrPastItsCap) {
  struct Case {
    std::string_view name;
    Clock::duration data_after_adjust;  // how long after each adjustment the data comes
    std::size_t rounds;
    std::uint32_t goal;  // where the goal ends, when that is known
  };
  const Case cases[] = {
      // Nothing measured: the goal grows as on any unknown path.
      {"data at the instant of the adjustment", Clock::duration::zero(), 40, ConnectionCore::kWindow},
      // An impossibly fast path asks for any window: the cap holds.
      {"data a nanosecond after the adjustment", std::chrono::nanoseconds(1), 40, ConnectionCore::kMaxWindow},
      {"data an hour after the adjustment", std::chrono::hours(1), 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionCore core{[](const Error&, bool) {}, std::chrono::seconds(60)};
    TimePoint now = TimePoint{} + std::chrono::hours(1);
    const std::optional<ChannelId> accepted = accept_forwarded(core, now);
    ASSERT_TRUE(accepted);
    const ChannelId channel = *accepted;
    drain(core);
    const ChannelState& state = *core.channel_state(channel);
    Bytes buffer(ConnectionCore::kMaxWindow);
    const Bytes payload(ConnectionCore::kForwardedMaxPacket, 0x42);
    for (std::size_t round = 0; round < c.rounds; ++round) {
      now += c.data_after_adjust;
      core.set_time(now);
      // The whole window, as fast as it may.
      while (state.receive_window > 0) {
        const std::size_t n = std::min<std::size_t>(state.receive_window, payload.size());
        ASSERT_FALSE(core.receive(
            Writer().u8(msg::kChannelData).u32(channel.local).string(std::span(payload).first(n)).take()));
      }
      while (core.read(channel, buffer) > 0) {
      }
      drain(core);
      EXPECT_GE(state.window_goal, ConnectionCore::kWindowFloor);
      EXPECT_LE(state.window_goal, ConnectionCore::kMaxWindow);
      EXPECT_GE(std::uint64_t{state.receive_window} + state.received.size(), ConnectionCore::kWindowFloor / 2);
      EXPECT_LE(core.forwarded_budget().granted, core.forwarded_budget().limit);
    }
    if (c.goal != 0) {
      EXPECT_EQ(state.window_goal, c.goal);
    }
    EXPECT_FALSE(core.ended());
  }
}

}  // namespace
}  // namespace ostrel::ssh::testing
