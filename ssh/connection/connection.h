// The connection layer over one transport: the one task that reads the
// server's messages into the connection core, the task that writes what the
// core owes, the one timer that tells the core when its next deadline has
// come, and the waits of the callers' tasks. Everything runs on the
// transport's executor, so the state needs no locks; the state itself, its
// rules and its deadlines live in ConnectionCore.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "base/error.h"
#include "ssh/connection/connection_api.h"
#include "ssh/connection/core/connection_core.h"
#include "ssh/transport/transport.h"
#include "task/signal.h"

namespace ostrel::ssh {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::unique_ptr<Transport> transport, std::chrono::steady_clock::duration reply_timeout);
  // Starts the reader and writer tasks.
  void start();

  ConnectionCore& core() { return core_; }
  // Ends the connection (first call wins): every channel, listener and
  // waiting request learns `reason`.
  void end(Error reason) { core_.end(std::move(reason)); }
  asio::awaitable<Error> wait();
  // What the server's traffic makes this connection hold: data received and
  // not yet taken by a reader, by the heap it holds, and output not yet written.
  std::size_t memory_held() const { return core_.memory_held() + transport_->unsent_bytes(); }

  // Waits until `answered()` holds, woken by `signal`. The core's deadline
  // for the wait bounds it: the connection ends when it passes.
  asio::awaitable<Error> await_answer(std::function<bool()> answered, task::Signal& signal);
  // Waits for the answer to a request whose message `request` the waiter
  // was queued for; sends it first.
  asio::awaitable<Error> ask(std::shared_ptr<ReplyWaiter> waiter, Bytes request);
  // A wait began in the core: the timer is set for its deadline unless it
  // is set for an earlier one.
  void arm_timer();

  // Queues `messages` behind everything queued before them and waits until
  // the writer has handed them to the transport. Their bodies are sent from
  // the caller's memory, which must stay until this completes; `body_sent`
  // learns how much of the bodies went out.
  asio::awaitable<Error> send(std::vector<OutgoingMessage> messages, std::size_t* body_sent = nullptr);
  // One message the caller owns whole.
  asio::awaitable<Error> write(Bytes message);

  asio::awaitable<std::pair<std::shared_ptr<Channel>, Error>> open_session();
  asio::awaitable<std::pair<std::shared_ptr<Listener>, Error>> listen(std::string_view network,
                                                                      std::string_view address);
  // The listener's handle is gone: the core refuses its waiting opens, and
  // the cancellation goes out unless one did already.
  void abandon(ListenerId listener);
  // Sends "cancel-tcpip-forward" with `request` and waits for the answer.
  asio::awaitable<Error> cancel_forward(Bytes request);

 private:
  struct Reply {
    bool ok = false;
    Bytes data;
    Error error;
  };
  asio::awaitable<Reply> global_request(std::string_view type, std::span<const std::uint8_t> data,
                                        std::function<void(bool, std::span<const std::uint8_t>)> on_reply = {});
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  void on_end(const Error& reason, bool protocol);
  void on_timer(std::error_code ec);

  std::unique_ptr<Transport> transport_;
  asio::any_io_executor executor_;
  asio::steady_timer timer_;
  std::optional<TimePoint> armed_;  // when timer_ fires, if it is set
  ConnectionCore core_;
};

// The public handles. A handle dropped without close() closes what it names.
class ChannelHandle final : public Channel {
 public:
  ChannelHandle(std::shared_ptr<Connection> connection, ChannelId id) : connection_(std::move(connection)), id_(id) {}
  ~ChannelHandle() override { connection_->core().drop_channel(id_); }

  // Each read waits in a loop of its own around the core's read_status
  // rather than in a shared coroutine: an idle channel's waiting reader then
  // holds one frame less.
  asio::awaitable<std::pair<std::size_t, Error>> read_some(std::span<std::uint8_t> buf) override;
  asio::awaitable<std::pair<std::size_t, Error>> write_all(std::span<const std::uint8_t> data) override;
  asio::awaitable<void> wait_readable() override;
  // Lends the channel's own blocks; consume() gives the window back, as a
  // read does.
  bool lends() const override { return true; }
  asio::awaitable<Error> read_lent(std::vector<std::span<const std::uint8_t>>& pieces) override;
  void consume(std::size_t n) override {
    connection_->core().set_time(Clock::now());  // the window it gives back starts a round trip's measure
    connection_->core().consume(id_, n);
  }
  void close() override { connection_->core().close_channel(id_); }
  asio::awaitable<Error> send_request(std::string_view type, bool want_reply,
                                      std::span<const std::uint8_t> data) override;

 private:
  // 256 KiB of data at most per wake-up of the writing task.
  static constexpr std::size_t kPacketsPerRound = 8;

  std::shared_ptr<Connection> connection_;
  ChannelId id_;
};

class ListenerHandle final : public Listener {
 public:
  ListenerHandle(std::shared_ptr<Connection> connection, ListenerId id) : connection_(std::move(connection)), id_(id) {}
  ~ListenerHandle() override { connection_->abandon(id_); }

  asio::awaitable<std::pair<std::shared_ptr<Channel>, Error>> accept() override;
  asio::awaitable<Error> close() override;
  std::string address() const override { return connection_->core().listener_address(id_); }
  void on_refused(std::function<void(std::string_view reason)> observer) override {
    connection_->core().on_refused(id_, std::move(observer));
  }

 private:
  std::shared_ptr<Connection> connection_;
  ListenerId id_;
};

}  // namespace ostrel::ssh
