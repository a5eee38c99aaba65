/*
 * Drives a ConnectionCore from raw bytes and stops at the first broken bound. run() takes one
 * record byte at a time; step() reads that record's fields, makes the matching calls on the core
 * and leaves in touched_ a channel whose contents may have changed; check() then tests the totals
 * and that channel. Channels and listeners are picked by index from lists filled as the core
 * grants them, and loans_ carries borrowed views from one record to a later one. take_message()
 * and drain() stand in for the writer.
 */
#include "ssh/connection/core/tests/connection_script.h"

#include <algorithm>

#include "ssh/connection/core/connection_messages.h"

namespace ostrel::ssh::testing {

Bytes take_message(ConnectionCore& core) {
  const Outbox::Message message = core.take_output();
  Bytes whole(message.head.begin(), message.head.end());
  whole.insert(whole.end(), message.body.begin(), message.body.end());
  // The body is a view of the sender's memory, so it is copied before this report, after which the
  // sender may free it.
  core.written(Error());
  return whole;
}

void drain(ConnectionCore& core) {
  while (core.has_output()) (void)take_message(core);
}

namespace {
// As many views as the agent's lending reads ask for.
constexpr std::size_t kLentPieces = 16;
}  // namespace

Error ScriptPlayer::run() {
  std::uint8_t r = 0;
  // The byte is read last, so an ended connection or a broken bound stops the script without using
  // up another record.
  while (!core_.ended() && violation_.empty() && u8(r)) {
    step(static_cast<ScriptRecord>(r));
    check();
  }
  return error_;
}

void ScriptPlayer::broken(const char* what) {
  // The first message stays: a step and its check may report several before run() looks again.
  if (violation_.empty()) violation_ = what;
}

bool ScriptPlayer::u8(std::uint8_t& v) {
  if (in_.empty()) return false;
  v = in_[0];
  in_ = in_.subspan(1);
  return true;
}

// High byte first: 0x01 then 0x02 gives 258. A script that ends inside the number gives 0, and a
// lone last byte is used up.
std::size_t ScriptPlayer::u16() {
  std::uint8_t hi = 0, lo = 0;
  if (!u8(hi) || !u8(lo)) return 0;
  return std::size_t{hi} << 8 | lo;
}

template <class T>
std::optional<T> ScriptPlayer::pick(const std::vector<T>& from) {
  // The index is consumed even when the list is empty, or it would be taken for the next record.
  // With three entries, index 7 picks 7 % 3 = 1.
  std::uint8_t i = 0;
  if (!u8(i) || from.empty()) return std::nullopt;
  return from[i % from.size()];
}

void ScriptPlayer::step(ScriptRecord r) {
  switch (r) {
    case ScriptRecord::Message: {
      const std::size_t n = std::min(u16(), in_.size());
      const auto message = in_.first(n);
      error_ = core_.receive(message);
      // Channel data is what fills a channel: check the one it named.
      if (n >= 5 && message[0] == ScriptWriter::kChannelData) {
        const std::uint32_t id = std::uint32_t{message[1]} << 24 | std::uint32_t{message[2]} << 16 |
                                 std::uint32_t{message[3]} << 8 | message[4];
        // The server chose this id, so no channel may have it. Gaps in by_id_ are null, which
        // check() takes as nothing touched.
        if (id < by_id_.size()) touched_ = by_id_[id];
      }
      in_ = in_.subspan(n);
      // Ended or reported here, an error stops run() after this step, so no later message
      // overwrites error_.
      if (error_ && !core_.ended()) broken("a protocol error left the connection running");
      break;
    }
    case ScriptRecord::OpenSession:
      if (auto opened = core_.open_session(now_)) {
        // Tested here because this record leaves touched_ unset, and check() would accept half the
        // floor.
        if (core_.channel_state(opened->id)->receive_window < ConnectionCore::kWindowFloor) {
          broken("a session starts without its floor");
        }
        add(opened->id);
      }
      break;
    case ScriptRecord::Listen: {
      const auto port = static_cast<std::uint32_t>(u16());
      // As the client's listen does: the listener comes with the agreeing reply.
      auto on_reply = [this, port](bool ok, std::span<const std::uint8_t> data) {
        const auto success = msg::parse_forward_success(data);
        if (!ok || !success) return;
        // Port 0 leaves the choice to the server, whose reply must then name the port; without one
        // there is no listener.
        const std::uint32_t given = port != 0 ? port : success->bound_port.value_or(0);
        if (given == 0 || given > 65535) return;
        // This runs only when a later Message record brings the reply, so an Accept before that
        // does not find this listener.
        listeners_.push_back(core_.add_listener("127.0.0.1", given));
      };
      pending_.push_back(core_.expect_global_reply("tcpip-forward", std::move(on_reply), now_));
      break;
    }
    case ScriptRecord::Accept:
      if (auto listener = pick(listeners_)) {
        if (auto next = core_.accept(*listener)) {
          touched_ = core_.channel_state(*next);
          add(*next);
        }
      }
      break;
    case ScriptRecord::Read:
      if (auto channel = pick(channels_)) {
        const ChannelState* state = core_.channel_state(*channel);
        loans_.erase(state);  // one reader: a read ends its loan
        // u16() gives at most 65535, the size of read_buffer_, so first() stays in range.
        const auto out = std::span(read_buffer_).first(u16());
        // Asked before the read, which may change the answer. Data may come only with a status
        // that is present and false.
        const auto status = core_.read_status(*channel);
        const std::size_t n = core_.read(*channel, out);
        if (n > out.size()) broken("read past the buffer");
        if (n > 0 && (!status || *status)) broken("a read took data where the channel said it had none");
        if (status && *status && !state->received.empty()) broken("a channel ended with data still to read");
        bytes_read_ += n;
        touched_ = state;
      }
      break;
    case ScriptRecord::Lend:
      if (auto channel = pick(channels_)) {
        const ChannelState* state = core_.channel_state(*channel);
        auto& loan = loans_[state];
        // Sixteen empty views make room, then the list shrinks to the number lend() filled: three
        // blocks leave three views. An earlier loan of this channel is replaced.
        loan.resize(kLentPieces);
        loan.resize(core_.lend(*channel, loan));
        std::size_t lent = 0;
        for (const auto piece : loan) lent += piece.size();
        if (lent > state->received.size()) broken("lent more than was received");
      }
      break;
    case ScriptRecord::Consume:
      if (auto channel = pick(channels_)) {
        std::size_t n = u16();
        const ChannelState* state = core_.channel_state(*channel);
        auto loan = loans_.find(state);
        if (loan == loans_.end()) break;
        std::size_t lent = 0;
        for (const auto piece : loan->second) {
          // Every lent byte is read before consume() gives any back, while the views must still be
          // good.
          for (const std::uint8_t b : piece) lent_sum_ = static_cast<std::uint8_t>(lent_sum_ + b);
          lent += piece.size();
        }
        n = std::min(n, lent);
        // The loan ends whole even when n is less than was lent, so another Consume needs a new
        // Lend.
        loans_.erase(loan);
        core_.consume(*channel, n);
        bytes_read_ += n;
        touched_ = state;
      }
      break;
    case ScriptRecord::TakeWindow:
      if (auto channel = pick(channels_)) {
        // Copied first, since the call below lowers the window it is compared with.
        const std::uint64_t before = core_.channel_state(*channel)->send_window;
        const std::size_t n = core_.take_send_window(*channel, u16());
        if (n > before || n > ConnectionCore::kMaxPacket) broken("sent beyond the window or packet size");
      }
      break;
    case ScriptRecord::Request:
      if (auto channel = pick(channels_)) pending_.push_back(core_.expect_channel_reply(*channel, "exec", now_));
      break;
    case ScriptRecord::Close:
      // The channel stays in channels_, so later records can still act on a closed one and the
      // other indexes do not move.
      if (auto channel = pick(channels_)) core_.close_channel(*channel);
      break;
    case ScriptRecord::DropListener:
      if (auto listener = pick(listeners_)) {
        // As the listener's close does: withdrawn, and the cancellation asked once.
        core_.withdraw(*listener);
        if (core_.take_cancellation(*listener)) {
          pending_.push_back(core_.expect_global_reply("cancel-tcpip-forward", {}, now_));
        }
        (void)core_.abandon(*listener);
        // Later listeners move down: with three, dropping index 1 makes the old 2 the new 1.
        std::erase(listeners_, *listener);
      }
      break;
    case ScriptRecord::Drain:
      drain(core_);
      break;
    case ScriptRecord::Tick: {
      // One record moves the clock by up to 65.535 s, enough to pass the 60 s reply timeout in a
      // single step.
      now_ += std::chrono::milliseconds(u16());
      core_.set_time(now_);
      core_.on_timer(now_);
      const auto due = core_.next_deadline();
      if (!core_.ended() && due && *due <= now_) broken("a wait outlived its deadline");
      break;
    }
    default:
      break;  // not a record: skipped, as any bytes make a script
  }
}

void ScriptPlayer::add(ChannelId channel) {
  const std::uint32_t id = channel.local;
  // Id 5 in an empty table makes six entries, the first five null.
  if (id >= by_id_.size()) by_id_.resize(id + 1);
  by_id_[id] = core_.channel_state(channel);  // a reused id names the newest channel
  channels_.push_back(channel);
}

void ScriptPlayer::check() {
  if (core_.ended()) return;
  for (const WindowBudget* budget : {&core_.forwarded_budget(), &core_.session_budget()}) {
    if (budget->granted > budget->limit) broken("window granted beyond a budget");
  }
  if (core_.received_held() > ConnectionCore::kMaxReceivedHeld) broken("received data beyond the memory bound");
  if (core_.channel_count() > ConnectionCore::kMaxChannels) broken("more channels than the cap");
  // Only the channel the step touched can have changed what it holds.
  if (!touched_) return;
  const ChannelState& ch = *touched_;
  // Cleared so that the next step is not judged by a channel it did not touch.
  touched_ = nullptr;
  const std::size_t held = ch.received.held();
  if (held > ConnectionCore::kMaxWindow + ConnectionCore::kMaxWindow / 4) {
    broken("a channel holds more than a quarter beyond its window");
  }
  if (ch.window_goal > ConnectionCore::kMaxWindow) broken("a window's goal beyond the largest window");
  if (held > core_.memory_held()) broken("the memory account misses held data");
  // Whatever the others hold, a channel that can receive always has window,
  // or data its reader has yet to take: never less than half its floor.
  const bool receiving = ch.phase == ChannelState::Phase::Open && !ch.released && !ch.closed_locally &&
                         !ch.eof_received && !ch.close_received && !ch.close_sent && !ch.open_error;
  // Unread bytes count as window still to come back. The sum is made in 64 bits so that it cannot
  // wrap.
  if (receiving && std::uint64_t{ch.receive_window} + ch.received.size() < ConnectionCore::kWindowFloor / 2) {
    broken("a channel is left without window");
  }
}

}  // namespace ostrel::ssh::testing
