// Flow control of what we receive. A channel's window grows back only as its
// reader takes data, so a stalled reader holds at most its window. Every
// channel in the table may hold its floor, outside any budget: window granted
// cannot be taken back, and a budget on all of it let idle channels starve
// new ones. What channels hold beyond their floors comes from a budget, one
// for forwarded channels and one for our sessions, which bounds what many
// stalled readers can make us hold. Forwarded channels start at the floor and
// grow while the server used what it was given and the reader took it, so
// an idle one (a client pool's spare connection) holds no budget at all.
// How far they grow is the path's to say (round_trip.h): a window beyond
// what the path carries in a round trip does not move data faster, it only
// lets the server fill the queues on the way, where every other channel's
// messages wait behind it. So the goal grows (fourfold while small, then
// doubling) while the round trips the channel measures stay near the least
// seen (the path is not full yet), up to kWindow and beyond it to twice
// what the channel showed it can move; once they grow, the path is full and
// the goal is its bandwidth-delay product and a quarter, plus a few
// packets, up to kMaxWindow. Until a round trip is measured the goal grows
// so up to kWindow, as on any unknown path. What the reader takes goes back
// in steps of a few packets, so the window in flight stays near its goal on
// a long link. While a budget is spent, growth waits in its queue, served
// in order as readers free some; the floors never wait.
#include <algorithm>

#include "ssh/connection/core/connection_core.h"
#include "ssh/connection/core/connection_messages.h"
#include "ssh/connection/core/connection_state.h"

namespace ostrel::ssh {

namespace {

bool receiving(const ChannelState& ch) {
  return ch.phase == ChannelState::Phase::Open && !ch.closed_locally && !ch.eof_received && !ch.close_received &&
         !ch.close_sent && !ch.open_error;
}

// What the channel holds of the server's traffic or may still be sent: the
// window it has, what it received and nobody took, and after a local close
// the blocks its reader still borrows.
std::uint64_t outstanding(const ChannelState& ch) {
  if (ch.open_error) return 0;
  if (ch.closed_locally) return ch.received.held();
  std::uint64_t n = ch.received.size();
  if (!ch.eof_received && !ch.close_received && !ch.close_sent) n += ch.receive_window;
  return n;
}

// The next goal of a busy channel whose path is not full yet, up to
// `ceiling`. Below a quarter of kWindow it grows fourfold: a short bulk
// transfer on a long link (a database's COPY) otherwise spends a good part
// of its time in these first round trips, and what the ramp can queue on
// the way is set by its last steps up to kWindow, not by these.
std::uint64_t grown(std::uint64_t goal, std::uint64_t ceiling) {
  const std::uint64_t factor = goal < ConnectionCore::kWindow / 4 ? 4 : 2;
  return std::max(goal, std::min(goal * factor, ceiling));
}

// What the channel lacks of its goal, once that is worth an adjustment.
std::uint64_t wanted(const ChannelState& ch) {
  if (!receiving(ch)) return 0;
  const std::uint64_t have = std::uint64_t{ch.receive_window} + ch.received.size();
  const std::uint64_t lack = have < ch.window_goal ? ch.window_goal - have : 0;
  // A few packets' worth at most: granted back in small steps, the window in
  // flight stays near its goal, where waiting for half of it to drain left
  // only half to three quarters in flight on a long link.
  return lack >= std::min<std::uint64_t>(ch.window_goal / 2, ConnectionCore::kAdjustStep) ? lack : 0;
}

std::uint64_t room(const WindowBudget& budget) { return budget.granted < budget.limit ? budget.limit - budget.granted : 0; }

// Growth from the budget toward `lack`: all of it, or a part worth a
// message, or none.
std::uint64_t growth(std::uint64_t lack, std::uint64_t available) {
  const std::uint64_t grant = std::min(lack, available);
  return grant >= std::min<std::uint64_t>(lack, ConnectionCore::kMinWindowGrant) ? grant : 0;
}

}  // namespace

const WindowBudget& ConnectionCore::budget_of(const ChannelState& channel) const {
  return channel.session ? session_budget_ : forwarded_budget_;
}

WindowBudget& ConnectionCore::budget_of(const ChannelState& channel) {
  return channel.session ? session_budget_ : forwarded_budget_;
}

std::uint32_t ConnectionCore::initial_window(const ChannelState& channel, std::uint32_t goal) const {
  const WindowBudget& budget = budget_of(channel);
  // Growth queues behind the channels already waiting for it; the floor does not.
  const std::uint64_t extra = budget.waiters.empty() ? growth(goal - kWindowFloor, room(budget)) : 0;
  return static_cast<std::uint32_t>(kWindowFloor + extra);
}

void ConnectionCore::recount(ChannelState& channel) {
  if (ended_) return;
  WindowBudget& budget = budget_of(channel);
  const std::uint64_t now = outstanding(channel);
  const std::uint64_t counted = now > kWindowFloor ? now - kWindowFloor : 0;
  const bool freed = counted < channel.budgeted;
  budget.granted = budget.granted - channel.budgeted + counted;
  channel.budgeted = counted;
  if (channel.awaiting_window && wanted(channel) == 0) {
    // Closed or ended while it waited: the queue holds only channels that can use a window.
    std::erase_if(budget.waiters, [&](const auto& waiting) { return waiting.get() == &channel; });
    channel.awaiting_window = false;
  }
  if (freed) serve_window_waiters(budget);
}

std::uint32_t ConnectionCore::next_goal(const ChannelState& channel, bool busy) const {
  const std::uint64_t goal = channel.window_goal;
  const std::uint64_t paced = channel.session ? 0 : paced_window(channel.pace.rate(), round_trip_.min());
  if (paced == 0) {
    return busy ? static_cast<std::uint32_t>(grown(goal, kWindow)) : channel.window_goal;
  }
  if (shows_queueing(channel.pace.last(), round_trip_.min())) {
    // The path is full, or the source paused: a pause lengthens the sample
    // and lowers its rate, but the rate kept is the best of several, so the
    // goal stays what the busy round trips called for.
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(paced, kWindowFloor, kMaxWindow));
  }
  if (!busy) return channel.window_goal;
  // Up to kWindow as on an unknown path, and beyond it up to twice the paced
  // window: as the window then limits the rate, that is about two and a half
  // times what went through in a round trip, so a goal past kWindow cannot
  // run many doublings ahead of the round trips that would show the queue
  // it builds. Held to twice the paced window below kWindow too, the ramp of
  // a short bulk transfer (a database's COPY) took a round trip or two more.
  const std::uint64_t ceiling = std::min<std::uint64_t>(std::max<std::uint64_t>(paced * 2, kWindow), kMaxWindow);
  return static_cast<std::uint32_t>(grown(goal, ceiling));
}

void ConnectionCore::consumed(ChannelState& channel) {
  recount(channel);
  // The server used what it was given and the reader took it: the channel
  // is busy and its reader keeps up, so it may hold more.
  const bool busy = wanted(channel) > 0 && channel.received.size() <= channel.window_goal / 2;
  channel.window_goal = next_goal(channel, busy);
  give_back_window(channel);
}

bool ConnectionCore::try_grant_window(ChannelState& channel, bool may_grow) {
  const std::uint64_t lack = wanted(channel);
  if (lack == 0) return true;
  WindowBudget& budget = budget_of(channel);
  const std::uint64_t have = std::uint64_t{channel.receive_window} + channel.received.size();
  const std::uint64_t to_floor = have < kWindowFloor ? kWindowFloor - have : 0;
  const std::uint64_t extra = may_grow ? growth(lack - to_floor, room(budget)) : 0;
  const std::uint64_t grant = to_floor + extra;
  if (grant > 0) {
    post(msg::window_adjust(channel.remote_id, static_cast<std::uint32_t>(grant)));
    if (ended_) return true;  // the outbox was full: nothing is owed any more
    channel.receive_window += static_cast<std::uint32_t>(grant);
    channel.pace.granted(grant, now_);
    channel.budgeted += extra;
    budget.granted += extra;
  }
  return to_floor + extra == lack;
}

void ConnectionCore::give_back_window(ChannelState& channel) {
  if (ended_ || channel.released || wanted(channel) == 0) return;
  WindowBudget& budget = budget_of(channel);
  // Growth goes behind the channels already waiting, so a busy one cannot
  // starve them; the floor comes back at once, queued or not.
  const bool may_grow = !channel.awaiting_window && budget.waiters.empty();
  if (try_grant_window(channel, may_grow) || ended_ || wanted(channel) == 0 || channel.awaiting_window) return;
  channel.awaiting_window = true;
  budget.waiters.push_back(channels_[channel.local_id]);
}

void ConnectionCore::serve_window_waiters(WindowBudget& budget) {
  while (!budget.waiters.empty() && !ended_) {
    // Held here: a grant that finds the outbox full ends the connection,
    // which empties the queue under this loop.
    const std::shared_ptr<ChannelState> channel = budget.waiters.front();
    if (!try_grant_window(*channel, true)) break;
    if (ended_) break;
    channel->awaiting_window = false;
    budget.waiters.pop_front();
  }
}

}  // namespace ostrel::ssh
