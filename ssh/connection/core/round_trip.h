// What a channel's traffic shows of the path to the server, with no message
// of its own on the wire. The server cannot send a byte beyond the window's
// right edge before our adjustment moving that edge reached it, so the time
// from posting an adjustment to the first byte beyond the old edge is never
// less than one round trip: queueing, a slow source or a busy server only
// lengthen it. A minimum over such samples estimates the round trip and can
// be fooled only upward; the bytes received over a sample give the rate the
// path delivered, which a sender with nothing to send only lowers, so it is
// kept as a maximum over the last few samples. Time is the driver's.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "ssh/wire/clock.h"

namespace ostrel::ssh {

// The least round trip the connection's channels saw. One for the connection,
// not per channel: every channel crosses the same path, and a new channel
// knows the path from its first message. Kept for the connection's life: with
// windows held near what the path carries, its queue seldom drains to show
// the least round trip again, so a minimum that expired would drift up with
// the queue it let build; and a path rarely changes under a TCP connection.
class RoundTripFilter {
 public:
  void add(Clock::duration sample) { best_ = best_ == Clock::duration::zero() ? sample : std::min(best_, sample); }
  // Zero until a sample came.
  Clock::duration min() const { return best_; }

 private:
  Clock::duration best_{};
};

// One channel's measure of the path: the window's right edge as granted, the
// bytes received, the sample under way and the latest rates.
class ChannelPace {
 public:
  // Rates are kept over this many samples, about as many round trips: a few
  // quiet ones (an idle source, a reader that paused) leave the figure of the
  // busy ones.
  static constexpr std::size_t kRateSamples = 8;

  // `n` more bytes granted at `now`, moving the edge; a sample starts unless
  // one is under way.
  void granted(std::uint64_t n, TimePoint now);
  // `n` bytes arrived at `now`; the sample under way ends once they pass its
  // edge. Returns the round trip it measured, zero when none ended.
  Clock::duration received(std::uint64_t n, TimePoint now);

  // The most bytes per second delivered over the kept samples; zero before any.
  double rate() const;
  // The latest round trip measured, zero before any.
  Clock::duration last() const { return last_; }
  // How many samples ended.
  std::uint64_t samples() const { return samples_; }

 private:
  std::uint64_t edge_ = 0;      // all the server may have sent since the channel opened
  std::uint64_t received_ = 0;  // all it did send
  bool probing_ = false;
  TimePoint probe_at_{};
  std::uint64_t probe_edge_ = 0;      // the edge before the adjustment
  std::uint64_t probe_received_ = 0;  // what had arrived as it went out
  std::array<double, kRateSamples> rates_{};
  std::size_t next_rate_ = 0;
  Clock::duration last_{};
  std::uint64_t samples_ = 0;
};

// The window a forwarded channel aims for, in bytes, once the path is known:
// the bandwidth-delay product the channel showed (its best rate over the
// least round trip, and a millisecond for the scheduling of both ends), a
// quarter more so that the sender is never idle while an adjustment is on
// its way, and a few packets for the steps in which the window comes back.
// No more: what a server may send beyond what the path carries waits in the
// path's queues and delays every other channel's messages behind it. Zero
// while either is unknown.
std::uint64_t paced_window(double rate, Clock::duration round_trip);

// A sample this much over the least round trip (an eighth, and the ends'
// millisecond) shows data waiting in a queue somewhere on the path. Delays
// of either end only lengthen samples, so they never hide a queue.
bool shows_queueing(Clock::duration sample, Clock::duration least);

}  // namespace ostrel::ssh
