// One transport session over a TCP socket (a session in RFC 4253's sense: the
// span that one session identifier names). It moves bytes between the socket
// and the sans-IO core, keeps writes in order (written at once while the
// socket takes them, else by one writer task, one socket write at a time),
// starts the timed rekey and holds the server to its deadlines. Everything
// runs on one executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "base/error.h"
#include "task/signal.h"
#include "ssh/transport/core/transport_core.h"

namespace ostrel::ssh {

// A deadline on one wait for the server: started when the wait begins, stopped
// when it ends; if it runs out first, the owner is told with an error that
// names the wait ("ssh: key exchange did not complete within 60s"). It runs on
// a steady_timer, so no change of the wall clock stretches or fires it.
class TransportDeadline {
 public:
  // `wait` completes the sentence "ssh: <wait> within <limit>".
  TransportDeadline(asio::any_io_executor executor, std::chrono::milliseconds limit, std::string wait)
      : timer_(std::move(executor)), limit_(limit), wait_(std::move(wait)) {}

  // Starts the clock unless it runs already. `expired(error)` runs when the
  // limit passes first; `owner` is what this deadline is part of, so that a
  // late timer never touches it after it is gone.
  template <typename Expired>
  void start(std::weak_ptr<void> owner, Expired expired) {
    if (running_) return;
    running_ = true;
    const std::uint64_t run = ++runs_;
    timer_.expires_after(limit_);
    timer_.async_wait([this, owner = std::move(owner), run, expired = std::move(expired)](std::error_code ec) {
      if (ec) return;
      const auto alive = owner.lock();
      // A run that was stopped (or replaced) after its timer had already fired.
      if (!alive || !running_ || run != runs_) return;
      running_ = false;
      expired(error());
    });
  }

  void stop() {
    if (!running_) return;
    running_ = false;
    timer_.cancel();
  }

  bool running() const { return running_; }

  Error error() const {
    const auto ms = limit_.count();
    const std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
    return Error("ssh: " + wait_ + " within " + limit);
  }

 private:
  asio::steady_timer timer_;
  std::chrono::milliseconds limit_;
  std::string wait_;
  bool running_ = false;
  std::uint64_t runs_ = 0;
};

// How long the connection waits on the server before it fails.
struct TransportDeadlines {
  // A key exchange, first or later, ours or the server's, completes within this.
  static constexpr std::chrono::seconds kKeyExchange{60};
  // Output that stopped our reading (see kMaxUnsentOutput) drains within this,
  // and output waiting for the socket moves within it.
  static constexpr std::chrono::seconds kDrain{60};

  std::chrono::milliseconds key_exchange = kKeyExchange;
  std::chrono::milliseconds drain = kDrain;
};

class TransportSession : public std::enable_shared_from_this<TransportSession> {
 public:
  // Outgoing connection-layer messages held during a key exchange; a writer
  // waits beyond this.
  static constexpr std::size_t kMaxHeld = 64;
  // Encrypted bytes the socket has not yet taken; a writer waits beyond this.
  // One full packet: the socket never waits for us, and a reply that
  // queues behind a bulk channel's packets waits for a few milliseconds of a
  // slow link, not for hundreds (writers wait in turn, so a busy channel
  // cannot keep the queue full ahead of it).
  static constexpr std::uint64_t kMaxUnsent = 32 * 1024;
  // Bytes the kernel may hold that it has not sent yet (TCP_NOTSENT_LOWAT).
  // Past them the socket takes no more and our packets wait in our own
  // queue, where they are few; left unbounded, the kernel buffer grows to
  // megabytes on a slow link and a small reply waits behind all of them.
  // The kernel sends what it holds while we refill it, so on a fast link
  // this costs a few more wake-ups, not throughput.
  static constexpr int kNotSentLowWater = 16 * 1024;
  // Everything to send and not yet written, held messages and the replies the
  // core makes itself included, stays under this: past it we stop reading
  // until the output drains, so a server that never reads cannot make us hold
  // more. Well above what writers reach, so their traffic never stops reading.
  static constexpr std::size_t kMaxUnsentOutput = 1024 * 1024;

  TransportSession(asio::ip::tcp::socket socket, CoreSettings settings, std::chrono::seconds rekey_interval,
                      TransportDeadlines deadlines = {});

  // Starts the writer task, sends our identification and runs the exchange
  // until the login succeeded or failed.
  asio::awaitable<Error> handshake();
  // Starts the timed rekey once the connection is handed over.
  void start_rekey_timer();

  // The message stays valid until the next call.
  asio::awaitable<std::pair<std::span<const std::uint8_t>, Error>> read_message();
  asio::awaitable<Error> write_message(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);
  // Ends the connection with `reason`, telling the server when it still can.
  void end(Error reason);
  void close();
  // The server broke the connection protocol: it learns so, and why.
  void fail(Error cause);

  const asio::ip::tcp::endpoint& remote_endpoint() const { return remote_; }
  asio::any_io_executor get_executor() { return socket_.get_executor(); }
  const TransportCore& core() const { return core_; }
  // Bytes to send and not yet written: what the socket has not taken, our
  // own replies and the messages held during a key exchange.
  std::size_t unsent() const { return core_.output_size() + core_.held_bytes() + (enqueued_ - written_); }

 private:
  asio::awaitable<Error> read_once();
  // Acknowledges the last read at once when it was short and we sent nothing since.
  void acknowledge_unanswered();
  // Returns once our output has room for what one more read may make us send.
  asio::awaitable<void> wait_for_drain();
  bool output_full() const { return unsent() + TransportCore::kMaxOutputPerReceive > kMaxUnsentOutput; }
  asio::awaitable<void> writer();
  asio::awaitable<void> rekey_timer();
  // Moves the core's output to the socket, or to the writer task when the
  // socket cannot take it at once.
  void pump();
  // Moves the core's output to pending_, which is empty.
  void take_output();
  void write_directly();
  // Starts and stops the key exchange deadline and notes when the last one ended.
  void watch_key_exchange();
  // Ends the connection once output has waited for the socket a whole drain
  // deadline without a byte leaving.
  void watch_output();
  bool output_pending() const { return writing_ || !pending_.empty() || core_.has_output(); }
  // A deadline ran out: the server learns why, and the connection ends.
  void fail_wait(Error reason);
  void shut_down(Error reason, std::uint32_t code);

  asio::ip::tcp::socket socket_;
  asio::ip::tcp::endpoint local_;
  asio::ip::tcp::endpoint remote_;
  TransportCore core_;
  std::chrono::seconds rekey_interval_;
  asio::steady_timer rekey_timer_;
  std::chrono::steady_clock::time_point last_kex_;
  std::uint64_t kex_seen_ = 0;
  TransportDeadline kex_deadline_;
  TransportDeadline drain_deadline_;
  // One timer for the whole connection, checked against the time of the last
  // write progress: the data path pays a clock read per socket write, no timer.
  std::chrono::milliseconds output_limit_;
  asio::steady_timer output_timer_;
  bool output_watched_ = false;
  std::chrono::steady_clock::time_point output_progress_;

  Bytes pending_;  // for the writer; the bytes before pending_offset_ have been written
  std::size_t pending_offset_ = 0;
  bool writing_ = false;  // a socket write is under way
  std::uint64_t enqueued_ = 0;
  std::uint64_t written_ = 0;
  task::Signal output_ready_;
  task::Signal progress_;
  Error ended_;
  // Reads below this carry messages, not bulk data: acknowledged at once when unanswered.
  static constexpr std::size_t kShortRead = 4096;
  bool last_read_short_ = false;
  std::uint64_t enqueued_at_read_ = 0;
};

}  // namespace ostrel::ssh
