#include "ssh/connection/core/round_trip.h"

#include <algorithm>
#include <chrono>

namespace ostrel::ssh {

namespace {

// The steps in which a reader's window comes back (three packets of 32 KiB)
// and one packet more: room for the sender while the next step is on its way.
constexpr double kMargin = 4 * 32768;
// What the scheduling of both ends adds to a round trip, which the window
// must cover too: nothing on a long link, all there is on loopback, where a
// window of the least round trip alone would stall the server between our
// reader's turns.
constexpr Clock::duration kEnds = std::chrono::milliseconds(1);

}  // namespace

void ChannelPace::granted(std::uint64_t n, TimePoint now) {
  if (!probing_) {
    probing_ = true;
    probe_at_ = now;
    probe_edge_ = edge_;
    probe_received_ = received_;
  }
  edge_ += n;
}

Clock::duration ChannelPace::received(std::uint64_t n, TimePoint now) {
  received_ += n;
  if (!probing_ || received_ <= probe_edge_) return Clock::duration::zero();
  probing_ = false;
  const Clock::duration taken = now - probe_at_;
  // No server answers within no time: a clock that did not move (a driver
  // that never told it) measures nothing.
  if (taken <= Clock::duration::zero()) return Clock::duration::zero();
  const double seconds = std::chrono::duration<double>(taken).count();
  rates_[next_rate_] = static_cast<double>(received_ - probe_received_) / seconds;
  next_rate_ = (next_rate_ + 1) % rates_.size();
  last_ = taken;
  ++samples_;
  return taken;
}

double ChannelPace::rate() const { return *std::max_element(rates_.begin(), rates_.end()); }

std::uint64_t paced_window(double rate, Clock::duration round_trip) {
  if (rate <= 0 || round_trip <= Clock::duration::zero()) return 0;
  const double bdp = rate * std::chrono::duration<double>(round_trip + kEnds).count();
  // Beyond any window a channel may hold, so the cast below cannot overflow.
  return static_cast<std::uint64_t>(std::min(bdp * 1.25 + kMargin, 1e15));
}

bool shows_queueing(Clock::duration sample, Clock::duration least) {
  // An eighth over the least is a queue: at the paced window the queue
  // holds a quarter of the round trip, so a sample at the goal always shows
  // it, and the goal never climbs past it on a sample that happened to
  // find the queue short.
  return sample > least + least / 8 + kEnds;
}

}  // namespace ostrel::ssh
