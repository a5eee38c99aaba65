// The connection layer's state: one Connection per transport, owning the
// channel table, the listeners and the queues of outstanding requests. One
// task reads and demultiplexes every incoming message and never waits on a
// consumer; a second task writes the messages the reader and the channels
// send without waiting (replies, window adjustments, closes). Everything runs
// on the transport's executor, so the state needs no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/error.h"
#include "ssh/channel_buffer.h"
#include "ssh/client.h"
#include "ssh/connection_wakeup.h"
#include "ssh/transport/transport.h"

namespace ostrel::ssh {

// The answer to one request sent with want-reply.
struct ReplyWaiter {
  explicit ReplyWaiter(const asio::any_io_executor& executor) : wake(executor) {}
  bool done = false;
  bool ok = false;
  Bytes data;  // the reply after its message number
  Error error;  // set when no answer will come
  Wakeup wake;
  // Run by the reader as the reply arrives, before any later message is
  // handled (the waiting task resumes only afterwards).
  std::function<void(bool ok, std::span<const std::uint8_t> data)> on_reply;

  void finish(bool success, Bytes reply, Error err);
};

struct ChannelState {
  // `held_account` sums what the connection's channels hold of received data.
  ChannelState(const asio::any_io_executor& executor, std::uint32_t id, std::size_t* held_account)
      : local_id(id), received(held_account), readable(executor), writable(executor) {}

  enum class Phase : std::uint8_t { Opening, WaitingAccept, Open };

  std::uint32_t local_id;
  std::uint32_t remote_id = 0;
  Phase phase = Phase::Open;
  bool released = false;        // no longer in the table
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
  std::uint64_t budgeted = 0;     // what this channel counts against the connection's window budget
  bool awaiting_window = false;  // queued until the budget lets its window grow again

  // Sending.
  std::uint64_t send_window = 0;
  std::uint32_t send_max_packet = 0;

  std::deque<std::shared_ptr<ReplyWaiter>> requests;
  Wakeup readable;  // data, EOF, close, end
  Wakeup writable;  // window, open result, close, end
};

struct ListenerState {
  ListenerState(const asio::any_io_executor& executor, std::string h, std::uint32_t p)
      : host(std::move(h)), port(p), wake(executor) {}

  std::string host;  // as sent in the request
  std::uint32_t port;
  std::string address;
  std::deque<std::shared_ptr<ChannelState>> waiting;  // opens not yet accepted
  bool closed = false;  // takes no new opens; accept hands out `waiting`, then ends
  // Sent, or owed to nobody: a later listener for the address holds the server's forward.
  bool cancel_sent = false;
  Wakeup wake;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  static constexpr std::uint32_t kWindow = 2097152;
  // Window granted to the server across all channels and not yet consumed:
  // what stalled readers can make us hold, whatever the number of channels.
  // Room for 32 channels at full window, far more than one fast transfer needs.
  static constexpr std::uint64_t kWindowBudget = 64 * 1024 * 1024;
  // The least window worth granting: smaller grants cost more in messages
  // and wake-ups than they move, and a channel's buffer stays within 1.25x
  // its window only from four blocks up.
  static constexpr std::uint32_t kMinWindowGrant = 4 * ChannelBuffer::kBlock;
  static constexpr std::uint32_t kMaxPacket = 32768;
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
  static constexpr std::size_t kMaxQueuedMessages = 16384;

  Connection(std::unique_ptr<Transport> transport, std::chrono::steady_clock::duration reply_timeout);
  // Starts the reader and writer tasks.
  void start();

  asio::any_io_executor executor() const { return executor_; }
  bool ended() const { return ended_; }
  // Ends the connection (first call wins): every channel, listener and
  // waiting request learns `reason`.
  void end(Error reason);
  // Ends the connection because the server broke the protocol; the server
  // learns the cause.
  void fail(Error cause);
  asio::awaitable<Error> wait();
  // What the server's traffic makes this connection hold: data received and
  // not yet taken by a reader, by the heap it holds, and output not yet written.
  std::size_t memory_held() const { return received_held_ + transport_->unsent_bytes(); }
  // The error for an operation that finds the connection over.
  Error ended_error() const;

  // Waits until `answered()` holds, woken by `wake`; the connection ends
  // when the server has not answered within the reply timeout, with an
  // error that names `what` it was asked.
  asio::awaitable<Error> await_answer(std::function<bool()> answered, Wakeup& wake, std::string_view what);

  // Writes at once, in call order with every other write.
  asio::awaitable<Error> write(Bytes message);
  // The same for CHANNEL_DATA, sent straight from the caller's bytes.
  asio::awaitable<Error> write_data(std::uint32_t recipient, std::span<const std::uint8_t> data);
  // Queues a message for the writer task; never waits.
  void post(Bytes message);

  // Channels.
  std::shared_ptr<ChannelState> add_channel(ChannelState::Phase phase);
  void release(ChannelState& channel);
  asio::awaitable<std::pair<std::shared_ptr<Channel>, Error>> open_session();
  void close_channel(ChannelState& channel);
  // The reader took data: the budget learns it, and the window grows back
  // once enough has been taken.
  void consumed(ChannelState& channel);
  // The window a new channel starts with: the full one while the budget
  // allows, less when it is nearly spent, and never less than kMinWindowGrant.
  std::uint32_t initial_window() const;
  // The window a channel grows back to: the full one, or its share of the
  // budget once the budget cannot give every open channel the full one.
  std::uint64_t window_target() const;
  // Counts the channel's window and unread data against the budget again;
  // channels waiting for window are served from whatever that frees.
  void recount(ChannelState& channel);
  // Grows the channel's window back once half of it is used, or queues it
  // while the budget is spent.
  void give_back_window(ChannelState& channel);

  // Global requests.
  struct Reply {
    bool ok = false;
    Bytes data;
    Error error;
  };
  asio::awaitable<Reply> global_request(std::string_view type, std::span<const std::uint8_t> data,
                                        std::function<void(bool, std::span<const std::uint8_t>)> on_reply = {});

  // Listeners.
  asio::awaitable<std::pair<std::shared_ptr<Listener>, Error>> listen(std::string_view network,
                                                                      std::string_view address);
  // Withdraws locally: no new opens reach it; those already waiting are
  // still handed out by accept.
  void withdraw(ListenerState& listener);
  // The listener's last handle is gone: refuses the opens nobody will accept
  // and sends the cancellation unless one went out already.
  void abandon(const std::shared_ptr<ListenerState>& listener);
  // Sends "cancel-tcpip-forward" for the listener (at most once) and waits for the answer.
  asio::awaitable<Error> cancel_forward(std::shared_ptr<ListenerState> listener);

 private:
  asio::awaitable<Error> write_parts(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  Error dispatch(std::span<const std::uint8_t> message);
  ChannelState* lookup(std::uint32_t id);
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
  void register_listener(std::shared_ptr<ListenerState> listener);
  bool try_grant_window(ChannelState& channel);
  void serve_window_waiters();

  std::unique_ptr<Transport> transport_;
  asio::any_io_executor executor_;
  // Before every owner of a ChannelState, which counts into it until it goes.
  std::size_t received_held_ = 0;
  std::chrono::steady_clock::duration reply_timeout_;
  bool ended_ = false;
  Error end_reason_;
  Wakeup ended_wake_;

  std::deque<Bytes> outbox_;
  Wakeup outbox_wake_;

  std::vector<std::shared_ptr<ChannelState>> channels_;  // by local id
  std::deque<std::uint32_t> free_ids_;
  std::size_t open_channels_ = 0;
  std::uint64_t window_granted_ = 0;  // sum of every channel's `budgeted`
  std::deque<std::shared_ptr<ChannelState>> window_waiters_;

  std::deque<std::shared_ptr<ReplyWaiter>> global_requests_;
  // Where forwarded opens go, by address: the newest listener for each.
  std::unordered_map<std::string, std::shared_ptr<ListenerState>> listeners_;
  // Every listener registered and not yet dropped, superseded ones included,
  // so that the end of the connection reaches each of them.
  std::vector<std::weak_ptr<ListenerState>> registered_;
};

// The public handles. A handle dropped without close() closes what it names.
class ChannelHandle final : public Channel {
 public:
  ChannelHandle(std::shared_ptr<Connection> connection, std::shared_ptr<ChannelState> state)
      : connection_(std::move(connection)), state_(std::move(state)) {}
  ~ChannelHandle() override { close(); }

  asio::awaitable<std::pair<std::size_t, Error>> read_some(std::span<std::uint8_t> buf) override;
  asio::awaitable<std::pair<std::size_t, Error>> write_all(std::span<const std::uint8_t> data) override;
  asio::awaitable<void> wait_readable() override;
  void close() override { connection_->close_channel(*state_); }
  asio::awaitable<Error> send_request(std::string_view type, bool want_reply,
                                      std::span<const std::uint8_t> data) override;

 private:
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<ChannelState> state_;
};

class ListenerHandle final : public Listener {
 public:
  ListenerHandle(std::shared_ptr<Connection> connection, std::shared_ptr<ListenerState> state)
      : connection_(std::move(connection)), state_(std::move(state)) {}
  ~ListenerHandle() override;

  asio::awaitable<std::pair<std::shared_ptr<Channel>, Error>> accept() override;
  asio::awaitable<Error> close() override;
  std::string address() const override { return state_->address; }

 private:
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<ListenerState> state_;
};

}  // namespace ostrel::ssh
