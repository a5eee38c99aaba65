// Flow control of what we receive: each channel's window, and the budget of
// window granted across all channels. A channel's window grows back only as
// its reader takes data, so a stalled reader holds at most its window; the
// budget bounds the sum, so many stalled readers cannot take the process's
// memory. Forwarded channels start with a small window that doubles each
// time their reader takes half of it: a busy channel reaches the full window
// within a few round trips, while an idle one (a client pool's spare
// connection) holds little of the budget. While the budget is spent, new
// channels start with none and adjustments wait in a queue, served in order
// as readers free some.
#include <algorithm>

#include "ssh/connection/core/connection_core.h"
#include "ssh/connection/core/connection_messages.h"

namespace ostrel::ssh {

namespace {

// Window granted and not consumed: what the peer may still send and what it
// sent that nobody has read.
std::uint64_t outstanding(const ChannelState& ch) {
  if (ch.closed_locally || ch.open_error) return 0;
  std::uint64_t n = ch.received.size();
  if (!ch.eof_received && !ch.close_received && !ch.close_sent) n += ch.receive_window;
  return n;
}

// What the channel lacks of its `target` window, once that is worth an adjustment.
std::uint64_t wanted(const ChannelState& ch, std::uint64_t target) {
  if (ch.phase != ChannelState::Phase::Open || ch.closed_locally || ch.eof_received || ch.close_received ||
      ch.close_sent || ch.open_error) {
    return 0;
  }
  const std::uint64_t have = std::uint64_t{ch.receive_window} + ch.received.size();
  const std::uint64_t lack = have < target ? target - have : 0;
  return lack >= target / 2 ? lack : 0;
}

}  // namespace

std::uint64_t ConnectionCore::window_target() const {
  // Window granted to a channel that then goes idle stays granted: were every
  // channel to grow back to the full window, idle ones could hold the whole
  // budget and starve the rest for good.
  if (open_channels_ * std::uint64_t{kWindow} <= kWindowBudget) return kWindow;
  return std::max<std::uint64_t>(kMinWindowGrant, kWindowBudget / open_channels_);
}

std::uint64_t ConnectionCore::target(const ChannelState& channel) const {
  return std::min<std::uint64_t>(channel.window_goal, window_target());
}

std::uint32_t ConnectionCore::initial_window(std::uint32_t goal) const {
  // Behind the channels already waiting for window, and never beyond the
  // budget: a channel that starts with none is served from the queue.
  if (!window_waiters_.empty() || window_granted_ + kMinWindowGrant > kWindowBudget) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(goal, kWindowBudget - window_granted_));
}

void ConnectionCore::recount(ChannelState& channel) {
  if (ended_) return;
  const std::uint64_t now = outstanding(channel);
  const bool freed = now < channel.budgeted;
  window_granted_ = window_granted_ - channel.budgeted + now;
  channel.budgeted = now;
  if (channel.awaiting_window && wanted(channel, target(channel)) == 0) {
    // Closed or ended while it waited: the queue holds only channels that can use a window.
    std::erase_if(window_waiters_, [&](const auto& waiting) { return waiting.get() == &channel; });
    channel.awaiting_window = false;
  }
  if (freed) serve_window_waiters();
}

void ConnectionCore::consumed(ChannelState& channel) {
  // The window grows back only as the reader takes data, which bounds what
  // a slow reader can make us hold. A closed or ended channel grows none.
  recount(channel);
  // Half of the goal taken: the reader keeps up, so the channel may hold more.
  if (channel.window_goal < kWindow && std::uint64_t{channel.receive_window} + channel.received.size() <=
                                           channel.window_goal / 2) {
    channel.window_goal = std::min(kWindow, channel.window_goal * 2);
  }
  give_back_window(channel);
}

bool ConnectionCore::try_grant_window(ChannelState& channel) {
  const std::uint64_t lack = wanted(channel, target(channel));
  if (lack == 0) return true;
  const std::uint64_t available = window_granted_ < kWindowBudget ? kWindowBudget - window_granted_ : 0;
  const std::uint64_t grant = std::min(lack, available);
  if (grant < std::min<std::uint64_t>(lack, kMinWindowGrant)) return false;
  post(msg::window_adjust(channel.remote_id, static_cast<std::uint32_t>(grant)));
  channel.receive_window += static_cast<std::uint32_t>(grant);
  channel.budgeted += grant;
  window_granted_ += grant;
  return true;
}

void ConnectionCore::give_back_window(ChannelState& channel) {
  if (ended_ || channel.released || channel.awaiting_window || wanted(channel, target(channel)) == 0) return;
  // Behind the channels already waiting, so a busy one cannot starve them.
  if (window_waiters_.empty() && try_grant_window(channel)) return;
  channel.awaiting_window = true;
  window_waiters_.push_back(channels_[channel.local_id]);
}

void ConnectionCore::serve_window_waiters() {
  while (!window_waiters_.empty() && !ended_) {
    ChannelState& channel = *window_waiters_.front();
    if (!try_grant_window(channel)) break;
    if (ended_) break;  // the grant found the outbox full
    channel.awaiting_window = false;
    window_waiters_.pop_front();
  }
}

}  // namespace ostrel::ssh
