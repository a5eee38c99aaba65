// The connection core's tables: channels, listeners, requests waiting for
// answers, the outbox, and the end that reaches all of them.
#include "ssh/connection/core/connection_core.h"

#include <algorithm>

#include "ssh/connection/core/connection_messages.h"
#include "ssh/connection/core/connection_state.h"
#include "ssh/connection/core/listener_address.h"
#include "ssh/wire/wire.h"

namespace ostrel::ssh {

namespace {

// Local id 3 with generation 2 gives 0x0000000300000002, so a handle to an earlier channel with
// the same local id has a different key.
std::uint64_t key(ChannelId id) { return std::uint64_t{id.local} << 32 | id.generation; }

// Whole seconds print as "60s", anything finer in milliseconds, as "1500ms"; fractions of a
// millisecond are cut off.
std::string duration_text(std::chrono::steady_clock::duration d) {
  using namespace std::chrono;
  if (d % seconds(1) == d.zero()) return std::to_string(duration_cast<seconds>(d).count()) + "s";
  return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
}

}  // namespace

// The first result wins, so a late reply to a waiter already finished by a close changes nothing.
// on_reply also runs for a refusal (ok false), but not when an error ended the wait, and it runs
// before the notify so that its effects are in place when the waiting task resumes.
void ReplyWaiter::finish(bool success, Bytes reply, Error err) {
  if (done) return;
  done = true;
  ok = success;
  data = std::move(reply);
  error = std::move(err);
  if (on_reply && !error) on_reply(ok, data);
  answered.notify();
}

ListenerState::ListenerState(std::string h, std::uint32_t p)
    : host(std::move(h)), port(p), address(join_host_port(host, p)) {}

ConnectionCore::ConnectionCore(std::function<void(const Error&, bool)> on_end, Clock::duration reply_timeout)
    : on_end_(std::move(on_end)),
      outbox_([this] { end(Error("ssh: a message was abandoned while the transport held it")); }),
      reply_timeout_(reply_timeout) {}

void ConnectionCore::end(Error reason) { finish(std::move(reason), false); }

void ConnectionCore::fail(Error cause) { finish(std::move(cause), true); }

// Both kinds of end come through here; `protocol` only tells on_end_ which it was. ended_ is set
// before anything is called or notified, so a nested end(), fail() or post() returns at once
// instead of working on tables that are being emptied.
void ConnectionCore::finish(Error reason, bool protocol) {
  if (ended_) return;
  ended_ = true;
  end_reason_ = std::move(reason);
  const Error failure = ended_error();
  outbox_.clear(failure);
  if (on_end_) on_end_(end_reason_, protocol);
  for (auto& channel : channels_) {
    if (!channel) continue;
    channel->end = end_reason_;
    // Marked released so that a later release() from a handle returns early and never indexes
    // channels_, which is cleared below. Data already received is left alone: read_status() offers
    // it before it reports the end.
    channel->released = true;
    if (channel->phase == ChannelState::Phase::Opening) channel->open_error = failure;
    for (auto& r : channel->requests) r->finish(false, {}, failure);
    channel->requests.clear();
    channel->readable.notify();
    channel->writable.notify();
  }
  channels_.clear();
  free_ids_.clear();
  open_channels_ = 0;
  for (WindowBudget* budget : {&forwarded_budget_, &session_budget_}) {
    budget->waiters.clear();
    budget->granted = 0;
  }
  deadlines_.clear();
  for (auto& r : global_requests_) r->finish(false, {}, failure);
  global_requests_.clear();
  for (auto& [id, listener] : registered_) {
    listener->closed = true;
    listener->waiting.clear();
    listener->wake.notify();
  }
  // Only the table by address is emptied. registered_ and held_ keep their entries, because
  // handles outlive the end and still look up their state by id until they are dropped.
  listeners_.clear();
  outbox_.signal().notify();
  ended_signal_.notify();
}

// An end of stream becomes an ordinary error here, so that a failed write or request is not
// mistaken for a clean finish. Readers get the raw reason through ChannelState::end instead.
Error ConnectionCore::ended_error() const {
  if (end_reason_.is_eof()) return Error("ssh: connection closed");
  return end_reason_;
}

Error ConnectionCore::receive(std::span<const std::uint8_t> message) {
  if (ended_) return ended_error();
  Error bad = dispatch(message);
  if (bad) fail(bad);
  return bad;
}

// Time never moves back: setting 5 after 8 leaves now_ at 8.
void ConnectionCore::set_time(TimePoint now) { now_ = std::max(now_, now); }

bool ConnectionCore::AnswerDeadline::answered() const {
  // A deadline watches either a reply or a session open; with no reply set, `opening` must be.
  if (reply) return reply->done;
  // A session open dropped by its caller is waited for no more.
  return opening->phase != ChannelState::Phase::Opening || opening->open_error || opening->closed_locally ||
         opening->released;
}

void ConnectionCore::add_deadline(AnswerDeadline deadline) {
  // Waits answered behind an older, unanswered one leave here, so the queue
  // holds little more than the waits still open.
  std::erase_if(deadlines_, [](const AnswerDeadline& d) { return d.answered(); });
  // Kept sorted with the earliest first, which next_deadline() and on_timer() rely on. Equal times
  // stay in order of arrival: into 5, 8, 8, 9 a new 8 goes just before the 9.
  const auto later = std::upper_bound(deadlines_.begin(), deadlines_.end(), deadline.due,
                                      [](TimePoint due, const AnswerDeadline& d) { return due < d.due; });
  deadlines_.insert(later, std::move(deadline));
}

// Answered waits are skipped rather than removed, as this is const; no value means there is
// nothing to set a timer for.
std::optional<TimePoint> ConnectionCore::next_deadline() const {
  if (ended_) return std::nullopt;
  for (const AnswerDeadline& d : deadlines_) {
    if (!d.answered()) return d.due;
  }
  return std::nullopt;
}

void ConnectionCore::on_timer(TimePoint now) {
  while (!ended_ && !deadlines_.empty()) {
    const AnswerDeadline& first = deadlines_.front();
    if (first.answered()) {
      deadlines_.pop_front();
      continue;
    }
    // A deadline counts as passed at its exact time: with a timeout of 60s, a wait begun at 100s
    // ends the connection when `now` is 160s.
    if (first.due > now) break;
    // end() empties deadlines_, so `first` is dangling after this call; the loop then stops on
    // ended_ before touching the queue.
    end(Error("ssh: no answer to " + first.what + " within " + duration_text(reply_timeout_)));
  }
}

void ConnectionCore::post(Bytes message) {
  if (ended_) return;
  // A peer that keeps causing replies without reading them would grow the outbox without limit, so
  // the connection fails instead. Any post() may therefore end the connection and empty the
  // tables: callers that go on afterwards must check ended_, as accept() and abandon() do.
  if (outbox_.posted() >= kMaxQueuedMessages) {
    fail(Error("ssh: protocol error: peer does not read its replies"));
    return;
  }
  outbox_.post(std::move(message));
}

void ConnectionCore::refuse(std::uint32_t remote_id, std::uint32_t reason, std::string_view description) {
  post(msg::open_failure(remote_id, reason, description));
}

std::shared_ptr<ChannelState> ConnectionCore::add_channel() {
  // Lingering channels still count in open_channels_, so they too can bring this to the limit; the
  // caller gets null then and also after the end.
  if (ended_ || open_channels_ >= kMaxChannels) return nullptr;
  std::uint32_t id;
  if (!free_ids_.empty()) {
    // Taken from the front while release() appends at the back, so the id free for longest is
    // reused first.
    id = free_ids_.front();
    free_ids_.pop_front();
  } else {
    id = static_cast<std::uint32_t>(channels_.size());
    channels_.emplace_back();
    generations_.push_back(0);
  }
  auto channel = std::make_shared<ChannelState>(id, &received_held_, &block_pool_);
  // Raised on every use of the slot, which is what separates a new channel from an old handle's
  // ChannelId.
  channel->generation = ++generations_[id];
  channels_[id] = channel;
  ++open_channels_;
  return channel;
}

// The entry in held_ keeps the state alive for its handle even after release() has emptied the
// slot in channels_; drop_channel() removes it.
ChannelId ConnectionCore::hold(const std::shared_ptr<ChannelState>& channel) {
  const ChannelId id{channel->local_id, channel->generation};
  held_.emplace(key(id), channel);
  return id;
}

// For ids between hold() and drop_channel() only; channel_state() is the lookup that answers null
// for others.
ChannelState& ConnectionCore::held(ChannelId id) const { return *held_.at(key(id)); }

ListenerState& ConnectionCore::listener(ListenerId id) const { return *registered_.at(id); }

const ChannelState* ConnectionCore::channel_state(ChannelId id) const {
  const auto found = held_.find(key(id));
  return found != held_.end() ? found->second.get() : nullptr;
}

const ListenerState* ConnectionCore::listener_state(ListenerId id) const {
  const auto found = registered_.find(id);
  return found != registered_.end() ? found->second.get() : nullptr;
}

void ConnectionCore::release(ChannelState& channel) {
  if (channel.released) return;
  // held() counts blocks rather than unread bytes, so a cleared buffer whose blocks are still lent
  // also keeps the channel lingering.
  if (channel.received.held() > 0) {
    // Its data still counts under the channel cap, or a server could open,
    // fill and close channels without end while their readers stall.
    channel.lingering = true;
    return;
  }
  channel.lingering = false;
  channel.released = true;
  // Copied first, since the reset below may destroy the channel.
  const std::uint32_t id = channel.local_id;
  free_ids_.push_back(id);
  --open_channels_;
  channels_[id].reset();  // may destroy `channel` when no handle holds it
}

// Completes a release that was put off. Called after each step here that may free blocks: a read,
// a consume and a local close.
void ConnectionCore::release_if_drained(ChannelState& channel) {
  if (channel.lingering && channel.received.held() == 0) release(channel);
}

// Null for an id beyond the table, for an empty slot and for a lingering channel alike, so callers
// need one check.
ChannelState* ConnectionCore::lookup(std::uint32_t id) {
  // A lingering channel is gone as far as the server is concerned.
  ChannelState* channel = id < channels_.size() ? channels_[id].get() : nullptr;
  return channel && !channel->lingering ? channel : nullptr;
}

std::optional<NewChannel> ConnectionCore::open_session(TimePoint now) {
  auto state = add_channel();
  if (!state) return std::nullopt;
  state->phase = ChannelState::Phase::Opening;
  state->session = true;
  state->window_goal = kWindow;
  state->receive_window = initial_window(*state, kWindow);
  state->pace.granted(state->receive_window, now_);
  recount(*state);
  // The message is only built here. The caller has to send it, and the deadline added next is
  // already running by then.
  Bytes open = msg::channel_open("session", state->local_id, state->receive_window, kMaxPacket);
  add_deadline({now + reply_timeout_, "the session open", nullptr, state});
  return NewChannel{hold(state), std::move(open)};
}

std::optional<Error> ConnectionCore::open_result(ChannelId id) const {
  const ChannelState& channel = held(id);
  // Tested before the phase, because the end of the connection sets open_error on a channel that
  // stays in Opening. No value means still waiting, an empty Error means the open succeeded.
  if (channel.open_error) return channel.open_error;
  if (channel.phase == ChannelState::Phase::Opening) return std::nullopt;
  return Error();
}

void ConnectionCore::close_channel(ChannelId id) { close_channel(held(id)); }

void ConnectionCore::drop_channel(ChannelId id) {
  const auto found = held_.find(key(id));
  if (found == held_.end()) return;
  // Kept here until the end of this call: the close may release it.
  const std::shared_ptr<ChannelState> channel = std::move(found->second);
  held_.erase(found);
  // If the handle was closed before, this returns at once, and the consume() below is what frees
  // blocks still on loan and lets a lingering channel go.
  close_channel(*channel);
  // Whatever the reader still borrowed is given back: nobody can use it now.
  consume(*channel, 0);
}

void ConnectionCore::close_channel(ChannelState& channel) {
  if (channel.closed_locally) return;
  channel.closed_locally = true;
  // What the reader has borrowed stays until it gives it back with consume().
  channel.received.clear();
  recount(channel);
  release_if_drained(channel);
  // Waiters stay queued, finished, so that late replies still match in order.
  for (auto& waiter : channel.requests) waiter->finish(false, {}, Error("ssh: channel closed"));
  channel.readable.notify();
  channel.writable.notify();
  // A released channel's local id may already serve another channel, and a close goes out at most
  // once, so nothing more is sent in either case.
  if (channel.released || channel.close_sent) return;
  channel.close_sent = true;
  if (channel.phase == ChannelState::Phase::Opening) return;  // sent once the open is confirmed
  post(msg::channel_only(msg::kChannelClose, channel.remote_id));
}

std::size_t ConnectionCore::read(ChannelId id, std::span<std::uint8_t> out) {
  ChannelState& channel = held(id);
  const std::size_t n = channel.received.read(out);
  if (n > 0) consumed(channel);
  // Taking the last bytes may release a lingering channel; `channel` stays valid because held_
  // still owns it.
  release_if_drained(channel);
  return n;
}

std::size_t ConnectionCore::lend(ChannelId id, std::span<std::span<const std::uint8_t>> out) {
  return held(id).received.lend(out);
}

void ConnectionCore::consume(ChannelId id, std::size_t n) { consume(held(id), n); }

void ConnectionCore::consume(ChannelState& channel, std::size_t n) {
  channel.received.consume(n);
  if (n > 0) {
    consumed(channel);
  } else {
    recount(channel);  // a loan given back after a close frees its blocks
  }
  release_if_drained(channel);
}

// The order decides what a reader sees. A local close hides whatever was buffered, but buffered
// data comes before the server's end of file and before the end of the connection, so nothing
// received is lost. An empty Error means data is ready, no value means wait.
std::optional<Error> ConnectionCore::read_status(ChannelId id) const {
  const ChannelState& channel = held(id);
  if (channel.closed_locally) return Error::EndOfStream();
  if (!channel.received.empty()) return Error();
  if (channel.eof_received || channel.close_received) return Error::EndOfStream();
  if (channel.end) return channel.end;
  return std::nullopt;
}

Error ConnectionCore::write_status(ChannelId id) const {
  // eof_received is not tested: a server that has finished sending may still receive.
  const ChannelState& channel = held(id);
  if (channel.closed_locally || channel.close_received) return Error("ssh: channel closed");
  if (channel.end) return ended_error();
  return Error();
}

std::size_t ConnectionCore::take_send_window(ChannelId id, std::size_t wanted) {
  ChannelState& channel = held(id);
  // Wanting 100000 with a window of 50000 and both packet limits at 32768 takes 32768 and leaves
  // 17232. The result is 0 once the window is used up. What is taken is deducted at once, so the
  // caller must send exactly that much.
  const std::size_t n = std::min<std::size_t>(
      {wanted, static_cast<std::size_t>(channel.send_window), channel.send_max_packet, std::size_t{kMaxPacket}});
  channel.send_window -= n;
  return n;
}

std::uint32_t ConnectionCore::remote_id(ChannelId id) const { return held(id).remote_id; }

task::Signal& ConnectionCore::readable_signal(ChannelId id) { return held(id).readable; }

task::Signal& ConnectionCore::writable_signal(ChannelId id) { return held(id).writable; }

std::shared_ptr<ReplyWaiter> ConnectionCore::expect_global_reply(
    std::string_view type, std::function<void(bool, std::span<const std::uint8_t>)> on_reply, TimePoint now) {
  auto waiter = std::make_shared<ReplyWaiter>();
  waiter->on_reply = std::move(on_reply);
  // Replies to SSH global requests carry no identifier and are matched by order alone, so calls
  // must be made in the order the requests are sent.
  global_requests_.push_back(waiter);
  add_deadline({now + reply_timeout_, std::string(type), waiter, nullptr});
  return waiter;
}

std::shared_ptr<ReplyWaiter> ConnectionCore::expect_channel_reply(ChannelId id, std::string_view type, TimePoint now) {
  auto waiter = std::make_shared<ReplyWaiter>();
  // Channel replies name only the channel, so this queue must likewise follow the order of sending
  // within the channel.
  held(id).requests.push_back(waiter);
  add_deadline({now + reply_timeout_, "the " + std::string(type) + " request", waiter, nullptr});
  return waiter;
}

ListenerId ConnectionCore::add_listener(std::string host, std::uint32_t port) {
  auto listener = std::make_shared<ListenerState>(std::move(host), port);
  // try_emplace leaves an existing entry untouched and reports it through `added`. `listener` is
  // passed as a copy because it is still needed for registered_ below.
  auto [slot, added] = listeners_.try_emplace(listener->address, listener);
  if (!added) {
    // The server agreed to a second forward for an address it already
    // forwards to us: there is one forward on its side, so one listener on
    // ours. The newest takes every open from here on; the older one hands
    // out what already waits for it, then its accept ends. It never cancels,
    // since the forward it would cancel is the newest listener's now.
    ListenerState& older = *slot->second;
    older.cancel_sent = true;
    older.closed = true;
    older.wake.notify();
    slot->second = listener;
  }
  // Handles use this id, while opens find a listener by address. A replaced listener thus stays
  // reachable for its own handle until abandon().
  const ListenerId id = next_listener_++;
  registered_.emplace(id, std::move(listener));
  return id;
}

// `closed` is not looked at, so connections that were already waiting are still handed out after a
// withdrawal.
std::optional<ChannelId> ConnectionCore::accept(ListenerId id) {
  ListenerState& listener = this->listener(id);
  while (!listener.waiting.empty()) {
    auto channel = std::move(listener.waiting.front());
    listener.waiting.pop_front();
    // Released while it waited, so there is no open left to confirm.
    if (channel->released) continue;
    channel->phase = ChannelState::Phase::Open;
    channel->window_goal = kStartWindow;
    channel->receive_window = initial_window(*channel, kStartWindow);
    channel->pace.granted(channel->receive_window, now_);
    recount(*channel);
    // The server may send data only after this confirmation, so the phase and window are set first
    // and the message carries the window just recorded.
    post(msg::open_confirmation(channel->remote_id, channel->local_id, channel->receive_window, kForwardedMaxPacket));
    if (ended_) break;  // the outbox was full: the connection is over
    give_back_window(*channel);
    return hold(channel);
  }
  return std::nullopt;
}

bool ConnectionCore::listener_closed(ListenerId id) const { return ended_ || listener(id).closed; }

task::Signal& ConnectionCore::listener_signal(ListenerId id) { return listener(id).wake; }

const std::string& ConnectionCore::listener_address(ListenerId id) const { return listener(id).address; }

void ConnectionCore::on_refused(ListenerId id, std::function<void(std::string_view reason)> observer) {
  listener(id).on_refused = std::move(observer);
}

void ConnectionCore::withdraw(ListenerId id) {
  ListenerState& listener = this->listener(id);
  if (listener.closed) return;
  listener.closed = true;
  auto found = listeners_.find(listener.address);
  // Erased only if the entry is this very listener, so that a newer one at the same address keeps
  // receiving its opens.
  if (found != listeners_.end() && found->second.get() == &listener) listeners_.erase(found);
  listener.wake.notify();
}

std::optional<Bytes> ConnectionCore::take_cancellation(ListenerId id) {
  ListenerState& listener = this->listener(id);
  if (listener.cancel_sent) return std::nullopt;
  // Marked as sent when the request is handed out, not when it is written: whoever gets the bytes
  // must send them, since later calls return nothing.
  listener.cancel_sent = true;
  Writer request;
  request.string(listener.host).u32(listener.port);
  return request.take();
}

std::optional<Bytes> ConnectionCore::abandon(ListenerId id) {
  withdraw(id);
  // Kept past the end of this call's use of the table: a refusal that finds
  // the outbox full ends the connection, and the end empties every
  // listener's queue, so the queue is taken out first.
  const std::shared_ptr<ListenerState> listener = registered_.at(id);
  const auto waiting = std::exchange(listener->waiting, {});
  for (const auto& channel : waiting) {
    // Each refuse() may end the connection, which has by then released the remaining channels
    // itself.
    if (ended_) break;
    if (channel->released) continue;
    refuse(channel->remote_id, msg::kAdministrativelyProhibited, "listener closed");
    release(*channel);
  }
  std::optional<Bytes> cancellation = ended_ ? std::nullopt : take_cancellation(id);
  // Last, because withdraw() and take_cancellation() find the listener through this table.
  registered_.erase(id);
  return cancellation;
}

}  // namespace ostrel::ssh
