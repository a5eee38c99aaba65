// The core's state of a channel and of a listener. Only the core's own
// sources and tests include this: the handles hold ids and ask the core.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ssh/connection/core/channel_buffer.h"
#include "ssh/connection/core/connection_core.h"
#include "ssh/connection/core/round_trip.h"
#include "task/signal.h"

namespace ostrel::ssh {

struct ChannelState {
  // `held_account` sums what the connection's channels hold of received
  // data; `pool` is the connection's store of emptied blocks.
  ChannelState(std::uint32_t id, std::size_t* held_account, BlockPool* pool)
      : local_id(id), received(held_account, pool) {}

  enum class Phase : std::uint8_t { Opening, WaitingAccept, Open };

  std::uint32_t local_id;
  std::uint32_t generation = 0;  // which of the channels that held local_id
  std::uint32_t remote_id = 0;
  Phase phase = Phase::Open;
  bool session = false;         // ours, not forwarded: its window comes from the session budget
  bool released = false;        // no longer in the table
  // Closed on both sides but still holding received data: it keeps its slot
  // in the table, and its place under the channel cap, until that is gone.
  bool lingering = false;
  bool eof_received = false;
  bool close_received = false;
  bool closed_locally = false;  // close() called: reads end, writes fail
  bool close_sent = false;      // our CLOSE is queued (or will be, once an open is confirmed)
  Error open_error;             // why our open failed
  Error end;                    // why the connection ended under this channel

  // Receiving: what the peer may still send, and what it sent that our
  // reader has not taken.
  ChannelBuffer received;
  std::uint32_t receive_window = 0;
  std::uint32_t window_goal = 0;  // what the window grows back to (connection_window.cpp)
  std::uint64_t budgeted = 0;     // what it holds beyond its floor, counted against its budget
  bool awaiting_window = false;   // queued until its budget lets its window grow past the floor
  ChannelPace pace;               // what its traffic shows of the path

  // Sending.
  std::uint64_t send_window = 0;
  std::uint32_t send_max_packet = 0;

  std::deque<std::shared_ptr<ReplyWaiter>> requests;
  task::Signal readable;  // data, EOF, close, end
  task::Signal writable;  // window, open result, close, end
};

struct ListenerState {
  ListenerState(std::string h, std::uint32_t p);

  std::string host;  // as sent in the request
  std::uint32_t port;
  std::string address;
  std::deque<std::shared_ptr<ChannelState>> waiting;  // opens not yet accepted
  bool closed = false;  // takes no new opens; accept hands out `waiting`, then ends
  // Sent, or owed to nobody: a later listener for the address holds the server's forward.
  bool cancel_sent = false;
  task::Signal wake;
  // Told why an open for this address was refused for want of room, so that
  // a refusal never goes unseen.
  std::function<void(std::string_view reason)> on_refused;
};

}  // namespace ostrel::ssh
