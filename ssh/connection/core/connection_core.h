// The connection layer's state and rules, with no I/O: the channel table,
// windows and their budget, the listener table and the requests waiting for
// answers. Decrypted messages go in through receive(); what comes out is
// messages to send (the outbox) and signals raised on the states that
// changed (data readable, window opened, request answered, open accepted or
// failed, listener woken, connection ended). Nothing here waits, reads a
// clock or touches a socket, so every rule is tested and fuzzed without an
// event loop; Connection drives it. Time comes from the driver too: the core
// keeps the deadlines of the answers it waits for, says when the next one
// is due, and gives up the connection when told that time has come.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "ssh/connection/core/channel_buffer.h"
#include "ssh/connection/core/outbox.h"
#include "ssh/connection/core/round_trip.h"
#include "ssh/wire/clock.h"
#include "task/signal.h"

namespace ostrel::ssh {

// The answer to one request sent with want-reply.
struct ReplyWaiter {
  bool done = false;
  bool ok = false;
  Bytes data;   // the reply after its message number
  Error error;  // set when no answer will come
  task::Signal answered;
  // Run as the reply arrives, before any later message is handled.
  std::function<void(bool ok, std::span<const std::uint8_t> data)> on_reply;

  void finish(bool success, Bytes reply, Error err);
};

// What the core keeps of a channel and of a listener; only the core's own
// sources and tests see inside them (connection_state.h).
struct ChannelState;
struct ListenerState;

// A channel as its handle names it: its number, and which of the channels
// that held the number it is, so that a handle never reaches a later channel
// given the same number.
struct ChannelId {
  std::uint32_t local = 0;
  std::uint32_t generation = 0;
  bool operator==(const ChannelId&) const = default;
};

// A listener as its handle names it; never given out twice.
using ListenerId = std::uint64_t;

// A channel the core made for a handle, and the open that goes with it.
struct NewChannel {
  ChannelId id;
  Bytes message;
};

// Window granted beyond the channels' floors, shared by the channels of one kind.
struct WindowBudget {
  explicit WindowBudget(std::uint64_t l) : limit(l) {}
  std::uint64_t limit;
  std::uint64_t granted = 0;  // the sum of its channels' `budgeted`
  std::deque<std::shared_ptr<ChannelState>> waiters;
};

class ConnectionCore {
 public:
  // The window of our session channels, and the most a forwarded channel
  // grows to before the path it crosses is measured.
  static constexpr std::uint32_t kWindow = 2097152;
  // The most a forwarded channel's measured path may call for: a long fat
  // link (200 Mbit/s at 80 ms carries 2 MB per round trip) needs more than
  // kWindow to stay full, and a quarter over its bandwidth-delay product.
  static constexpr std::uint32_t kMaxWindow = 4 * kWindow;
  // Window granted in SSH cannot be taken back, so a budget on the sum of
  // grants would let channels that went idle (a client pool's connections,
  // some after a bulk load) starve every new one. So every open channel may
  // always hold its floor, whatever the others hold: a new channel is served
  // at once and its reader's pace alone decides when its floor comes back.
  // The floor is the window a forwarded channel starts with: a database's
  // answer to a query fits, and a channel's buffer stays within 1.25x its
  // window from four blocks up.
  static constexpr std::uint32_t kWindowFloor = 4 * ChannelBuffer::kBlock;
  static constexpr std::uint32_t kStartWindow = kWindowFloor;
  // What forwarded channels whose readers keep up may hold beyond their
  // floors, together: room for 32 channels at kWindow, 8 at kMaxWindow.
  static constexpr std::uint64_t kWindowBudget = 64 * 1024 * 1024;
  // The same for our own session channels, apart, so that the session's
  // commands never wait behind forwarded traffic: room for the agent's one
  // session at full window, and one more.
  static constexpr std::uint64_t kSessionWindowBudget = 2 * std::uint64_t{kWindow};
  // The least growth worth granting: smaller grants cost more in messages
  // and wake-ups than they move.
  static constexpr std::uint32_t kMinWindowGrant = 4 * ChannelBuffer::kBlock;
  static constexpr std::uint32_t kMaxPacket = 32768;
  // Window taken that is given back at once, however large the goal.
  static constexpr std::uint32_t kAdjustStep = 3 * kMaxPacket;
  // The largest packet a server may send on a forwarded channel. Bulk data
  // from the service then comes in a quarter of the packets, and every packet
  // costs the server's writes and our wake-ups, a MAC check and a message.
  // Still well inside the packets we accept (kMaxPacketLength), and small
  // messages stay small: a server sends what it has.
  static constexpr std::uint32_t kForwardedMaxPacket = 131072;
  static constexpr std::size_t kMaxChannels = 4096;
  // Per listener: room for a client pool opening all its connections at once,
  // still far below the channel cap, so one flooded address cannot take every channel.
  static constexpr std::size_t kMaxWaitingOpens = 1024;
  // Replies and adjustments we owe and have not handed to the transport:
  // only a server that sends requests faster than it reads our answers fills it.
  static constexpr std::size_t kMaxQueuedMessages = 16384;
  // The most received data any server can make us hold, whatever it sends
  // and however many readers stall: every channel under the cap (lingering
  // ones included) at its floor, both budgets spent, and each buffer a
  // quarter over what it holds as blocks fill.
  // (4,096 x 64 KiB + 64 MiB + 4 MiB) x 5/4 = 405 MiB; a benign server with
  // readers that keep up makes us hold a small part of it. A channel's goal,
  // up to kMaxWindow, changes none of it: what it holds beyond its floor
  // comes from its budget.
  static constexpr std::uint64_t kMaxReceivedHeld =
      (kMaxChannels * std::uint64_t{kWindowFloor} + kWindowBudget + kSessionWindowBudget) * 5 / 4;

  // `on_end` learns the end of the connection once, with its reason and
  // whether the server broke the protocol (the server is then told the cause).
  // `reply_timeout` is how long the server may take to answer anything we
  // wait for.
  ConnectionCore(std::function<void(const Error& reason, bool protocol)> on_end, Clock::duration reply_timeout);
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  // One decrypted connection-layer message from the server. An error means
  // the server broke the protocol; the connection has then ended.
  Error receive(std::span<const std::uint8_t> message);
  // The driver's clock, read as a message arrives and as a reader takes
  // data: the round trip of the path is measured on it, from the window
  // adjustments we post to the data they let through. A reading older than
  // the last is ignored; a clock never told measures nothing, and windows
  // then grow as they would on an unknown path.
  void set_time(TimePoint now);
  // The least round trip measured so far; zero before any.
  Clock::duration round_trip() const { return round_trip_.min(); }

  // The end: every channel, listener and waiting request learns `reason`.
  // The first call wins.
  void end(Error reason);
  void fail(Error cause);
  bool ended() const { return ended_; }
  const Error& end_reason() const { return end_reason_; }
  // The error for an operation that finds the connection over.
  Error ended_error() const;
  task::Signal& ended_signal() { return ended_signal_; }

  // Everything the connection sends, for the writer to send in order: what
  // the core owes the server and what the callers' tasks queue behind it.
  bool has_output() const { return outbox_.has_output(); }
  // The next message, valid until written() tells how its write went.
  Outbox::Message take_output() { return outbox_.take(); }
  void written(const Error& err) { outbox_.written(err); }
  task::Signal& output_signal() { return outbox_.signal(); }
  // Where the callers' tasks queue a Sending.
  Outbox& outbox() { return outbox_; }
  // Queues a message the core owes; never waits.
  void post(Bytes message);

  // What the server's traffic makes the core hold: received data not yet
  // taken by a reader (by the heap it holds) and messages not yet taken by the writer.
  std::size_t memory_held() const { return received_held_ + outbox_.posted_bytes(); }
  // Received data alone: never beyond kMaxReceivedHeld.
  std::size_t received_held() const { return received_held_; }

  // Deadlines. Each wait for an answer is given up reply_timeout after it
  // began (the `now` it was asked at); the connection then ends with an
  // error that names what was asked. The earliest deadline of a wait still
  // unanswered, if any: when the driver should call on_timer.
  std::optional<TimePoint> next_deadline() const;
  // The time is `now`: a wait whose deadline has come ends the connection.
  void on_timer(TimePoint now);

  // Channels. A handle holds its channel by id: the core keeps the state
  // for it, after the channel closed or the connection ended too (its data
  // stays readable, its calls find why they fail), until drop_channel().
  // A session channel of ours, and the open message to send; nothing when
  // the channel cap is reached or the connection has ended. Its confirmation
  // is due reply_timeout after `now`.
  std::optional<NewChannel> open_session(TimePoint now);
  // Nothing while the open waits for its answer; Error() once the channel is
  // open; else why the open failed.
  std::optional<Error> open_result(ChannelId id) const;
  void close_channel(ChannelId id);
  // The handle is gone: the channel closes, whatever its reader borrowed is
  // given back, and the core forgets it once the server is done with it.
  void drop_channel(ChannelId id);
  // Moves received data to `out`; the window grows back as the reader takes it.
  std::size_t read(ChannelId id, std::span<std::uint8_t> out);
  // Lends views of the received data, as ChannelBuffer::lend does: valid
  // until consume(), a close meanwhile included.
  std::size_t lend(ChannelId id, std::span<std::span<const std::uint8_t>> out);
  // The reader used the first `n` bytes of what lend() lent it: they count
  // as read, and the loan ends. A channel closed either way, or ended with
  // the connection, grants no window for them.
  void consume(ChannelId id, std::size_t n);
  // What a read of the channel finds without waiting: Error() when received
  // data can be taken, else the error it ends with (EndOfStream, or why the
  // connection ended); nothing when it must wait.
  std::optional<Error> read_status(ChannelId id) const;
  // Why a write or a request on the channel fails now; Error() while it may go on.
  Error write_status(ChannelId id) const;
  // How much of `wanted` bytes may go out now on the channel, taken from its
  // send window; zero when the window is closed.
  std::size_t take_send_window(ChannelId id, std::size_t wanted);
  // The server's number for the channel, which the messages we send on it name.
  std::uint32_t remote_id(ChannelId id) const;
  // Raised on data, EOF, close and the end; and on window, the open's
  // answer, close and the end.
  task::Signal& readable_signal(ChannelId id);
  task::Signal& writable_signal(ChannelId id);
  // Requests with want-reply: the waiter queues before its message goes out,
  // since answers come in the order of the requests. Each answer is due
  // reply_timeout after `now`.
  std::shared_ptr<ReplyWaiter> expect_global_reply(std::string_view type,
                                                   std::function<void(bool, std::span<const std::uint8_t>)> on_reply,
                                                   TimePoint now);
  std::shared_ptr<ReplyWaiter> expect_channel_reply(ChannelId id, std::string_view type, TimePoint now);

  // Listeners.
  // The server agreed to forward host:port to us: the listener that takes
  // its opens from now on.
  ListenerId add_listener(std::string host, std::uint32_t port);
  // The next waiting open of the listener, made open, its confirmation
  // queued (and a window adjustment behind it, should the channel start
  // short); nothing when none waits. Nobody waits for the confirmation to
  // leave: the channel's own first data queue behind it, so a connection
  // opened behind a bulk transfer pays for that queue once, not twice.
  std::optional<ChannelId> accept(ListenerId id);
  // Takes no new opens, the connection's end included: once none waits, accept ends.
  bool listener_closed(ListenerId id) const;
  // Raised when an open arrives for it and when it closes.
  task::Signal& listener_signal(ListenerId id);
  // host:port, the host in brackets when it contains a colon.
  const std::string& listener_address(ListenerId id) const;
  // Told why an open for the listener's address was refused for want of room.
  void on_refused(ListenerId id, std::function<void(std::string_view reason)> observer);
  // Withdraws locally: no new opens reach it; those already waiting are
  // still handed out by accept.
  void withdraw(ListenerId id);
  // The data of the listener's "cancel-tcpip-forward", at most once per
  // listener; nothing when it went already or is owed to nobody (a later
  // listener for the address holds the server's forward).
  std::optional<Bytes> take_cancellation(ListenerId id);
  // The listener's handle is gone: refuses the opens nobody will accept and
  // forgets it. The cancellation's data when it is still owed to the server.
  std::optional<Bytes> abandon(ListenerId id);

  // The states behind the ids, for the core's own tests; null for an id it
  // does not hold.
  const ChannelState* channel_state(ChannelId id) const;
  const ListenerState* listener_state(ListenerId id) const;

  // Window granted beyond the floors and not yet consumed, by forwarded
  // channels and by sessions: never beyond their budgets.
  const WindowBudget& forwarded_budget() const { return forwarded_budget_; }
  const WindowBudget& session_budget() const { return session_budget_; }
  // Channels in the table, lingering ones included: never beyond kMaxChannels.
  std::size_t channel_count() const { return open_channels_; }

 private:
  // One wait for the server: a request's reply, or a session's open.
  struct AnswerDeadline {
    TimePoint due;
    std::string what;  // as the error names it
    std::shared_ptr<ReplyWaiter> reply;
    std::shared_ptr<ChannelState> opening;
    bool answered() const;
  };
  void add_deadline(AnswerDeadline deadline);

  Error dispatch(std::span<const std::uint8_t> message);
  // A new channel in the table, open unless told otherwise; null at the cap.
  std::shared_ptr<ChannelState> add_channel();
  // The channel a handle holds, kept by the core until the handle lets it go.
  ChannelId hold(const std::shared_ptr<ChannelState>& channel);
  ChannelState& held(ChannelId id) const;
  ListenerState& listener(ListenerId id) const;
  void close_channel(ChannelState& channel);
  void consume(ChannelState& channel, std::size_t n);
  ChannelState* lookup(std::uint32_t id);
  void release(ChannelState& channel);
  // Frees a lingering channel's slot once it holds nothing.
  void release_if_drained(ChannelState& channel);
  Error on_channel_open(std::span<const std::uint8_t> body);
  Error on_open_confirmation(std::span<const std::uint8_t> body);
  Error on_open_failure(std::span<const std::uint8_t> body);
  Error on_data(std::span<const std::uint8_t> body, bool extended);
  Error on_window_adjust(std::span<const std::uint8_t> body);
  Error on_channel_request(std::span<const std::uint8_t> body);
  Error on_channel_reply(std::span<const std::uint8_t> body, bool ok);
  Error on_channel_eof_or_close(std::span<const std::uint8_t> body, bool close);
  Error on_global_request(std::span<const std::uint8_t> body);
  Error on_global_reply(std::span<const std::uint8_t> body, bool ok);
  void refuse(std::uint32_t remote_id, std::uint32_t reason, std::string_view description);
  void finish(Error reason, bool protocol);

  // Flow control (connection_window.cpp).
  const WindowBudget& budget_of(const ChannelState& channel) const;
  WindowBudget& budget_of(const ChannelState& channel);
  // A new channel's window toward `goal`: its floor at least, and what its budget allows beyond.
  std::uint32_t initial_window(const ChannelState& channel, std::uint32_t goal) const;
  void consumed(ChannelState& channel);
  void recount(ChannelState& channel);
  void give_back_window(ChannelState& channel);
  // Restores the floor at once, and grows from the budget when `may_grow`;
  // true when the channel lacks nothing more.
  bool try_grant_window(ChannelState& channel, bool may_grow);
  void serve_window_waiters(WindowBudget& budget);

  // The goal a forwarded channel's window moves to after its reader took
  // data; `busy` when the server used what it was given and the reader keeps up.
  std::uint32_t next_goal(const ChannelState& channel, bool busy) const;

  std::function<void(const Error&, bool)> on_end_;
  // Before every owner of a ChannelState, which counts into it until it goes.
  std::size_t received_held_ = 0;
  // Likewise: channels give their blocks back to it until they go. What it
  // keeps (at most BlockPool::kMaxBlocks blocks) is not counted above: it is
  // no data of the server's and stays the same whatever the server sends.
  BlockPool block_pool_;
  bool ended_ = false;
  Error end_reason_;
  task::Signal ended_signal_;

  Outbox outbox_;

  std::vector<std::shared_ptr<ChannelState>> channels_;  // by local id
  std::vector<std::uint32_t> generations_;               // by local id: how often it was given out
  std::deque<std::uint32_t> free_ids_;
  // The channels whose handles hold them, by handle id, released or not.
  std::unordered_map<std::uint64_t, std::shared_ptr<ChannelState>> held_;
  std::size_t open_channels_ = 0;
  WindowBudget forwarded_budget_{kWindowBudget};
  WindowBudget session_budget_{kSessionWindowBudget};

  Clock::duration reply_timeout_;
  TimePoint now_{};
  RoundTripFilter round_trip_;
  // By due time; answered ones leave as they reach the front.
  std::deque<AnswerDeadline> deadlines_;

  std::deque<std::shared_ptr<ReplyWaiter>> global_requests_;
  // Where forwarded opens go, by address: the newest listener for each.
  std::unordered_map<std::string, std::shared_ptr<ListenerState>> listeners_;
  // Every listener added and not yet abandoned, superseded ones included, so
  // that the end of the connection reaches each of them.
  std::unordered_map<ListenerId, std::shared_ptr<ListenerState>> registered_;
  ListenerId next_listener_ = 1;
};

}  // namespace ostrel::ssh
