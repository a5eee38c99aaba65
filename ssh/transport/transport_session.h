// One transport session over a TCP socket (a session in RFC 4253's sense: the
// span that one session identifier names). It moves bytes between the socket
// and the sans-IO core, keeps writes in order (while the socket takes them,
// bulk at once and the small messages of one round of the event loop
// together at its end; else by one writer task, one socket write at a time),
// and wakes the core when its next deadline comes (one timer for the whole
// connection: the core decides what each wake-up means). Everything runs on
// one executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "base/error.h"
#include "ssh/transport/core/transport_core.h"
#include "task/signal.h"

namespace ostrel::ssh {

class TransportSession : public std::enable_shared_from_this<TransportSession> {
 public:
  // Outgoing connection-layer messages held during a key exchange; a writer
  // waits beyond this.
  static constexpr std::size_t kMaxHeld = 64;
  // Bytes the kernel may hold that it has not sent yet (TCP_NOTSENT_LOWAT).
  // Past them the socket takes no more and our packets wait in our own
  // queue, where they are few; left unbounded, the kernel buffer grows to
  // megabytes on a slow link and a small reply waits behind all of them.
  // The kernel sends what it holds while we refill it, so on a fast link
  // this costs a few more wake-ups, not throughput.
  static constexpr int kNotSentLowWater = 16 * 1024;
  // Output below this waits for the end of the event loop's round, where
  // what the round made leaves in one write.
  static constexpr std::size_t kGatherBelow = 16 * 1024;
  // Everything to send and not yet written, held messages and the replies the
  // core makes itself included, stays under this: past it we stop reading
  // until the output drains, so a server that never reads cannot make us hold
  // more. Well above what writers reach, so their traffic never stops reading.
  static constexpr std::size_t kMaxUnsentOutput = 1024 * 1024;

  TransportSession(asio::ip::tcp::socket socket, CoreSettings settings, std::chrono::seconds rekey_interval,
                      TransportDeadlines deadlines = {});

  // Starts the writer task, sends our identification and runs the exchange
  // until the login succeeded or failed, or `deadline` passed.
  asio::awaitable<Error> handshake(std::optional<TimePoint> deadline = std::nullopt);
  // Starts the timed rekey once the connection is handed over.
  void start_timed_rekey();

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
  // Sees that the core's output leaves: when nothing is being written, by a
  // write now or, while it is small, at the end of the event loop's round;
  // else by the writer task.
  void pump();
  // The output goes to the socket, or to the writer task when the socket
  // cannot take it at once.
  void write_output();
  // Moves the core's output to pending_, which is empty.
  void take_output();
  void write_directly();
  // Sets the timer to the core's next deadline when that is earlier than the
  // wake-up already set; a later one waits for that wake-up, which sets it.
  // So the data path moves no timer when a deadline only moves later.
  void arm_timer();
  void on_timer();
  void shut_down(Error reason, std::uint32_t code);

  asio::ip::tcp::socket socket_;
  asio::ip::tcp::endpoint local_;
  asio::ip::tcp::endpoint remote_;
  TransportCore core_;
  std::chrono::seconds rekey_interval_;
  asio::steady_timer timer_;
  TimePoint timer_due_ = TimePoint::max();  // when timer_ wakes us; max() when it is not set

  Bytes pending_;  // for the writer; the bytes before pending_offset_ have been written
  std::size_t pending_offset_ = 0;
  bool writing_ = false;  // a socket write is under way
  bool flush_due_ = false;  // a write_output() at the round's end is posted
  std::uint64_t enqueued_ = 0;
  std::uint64_t written_ = 0;
  task::Signal output_ready_;
  task::Signal progress_;
  // Writers that found no room, in the order they came. Each goes out in that
  // order, never overtaken by a later one: a channel's CLOSE, handed in by
  // another task while the channel's data waits for room, must follow the data.
  std::list<char> waiting_writers_;
  // A writer's place in that line, left on every path (a cancelled writer
  // included) so that the next one looks for room.
  class WaitingWriter {
   public:
    explicit WaitingWriter(TransportSession& session);
    ~WaitingWriter();
    WaitingWriter(const WaitingWriter&) = delete;
    WaitingWriter& operator=(const WaitingWriter&) = delete;
    bool first() const { return place_ == session_.waiting_writers_.begin(); }

   private:
    TransportSession& session_;
    std::list<char>::iterator place_;
  };
  // Whether a writer's message may be taken: only once the socket has
  // taken everything written to it, and while what waits for the round's
  // end is small. We then hold at most one packet the socket has not, so a
  // reply that queues behind a bulk channel waits for that packet and the
  // kernel's few, a few milliseconds of a slow link (writers wait in turn,
  // so a busy channel cannot keep the queue full ahead of it). The kernel
  // still holds its unsent mark's worth: the link never waits for us.
  bool has_room() const;
  Error ended_;
  // Reads below this carry messages, not bulk data: acknowledged at once when unanswered.
  static constexpr std::size_t kShortRead = 4096;
  bool last_read_short_ = false;
  std::uint64_t enqueued_at_read_ = 0;
};

}  // namespace ostrel::ssh
