// A channel as a byte stream, used from the caller's tasks.
#include <algorithm>

#include "ssh/connection.h"
#include "ssh/connection_messages.h"

namespace ostrel::ssh {

// Each pass tests the states in a deliberate order. A local close ends the stream at once, even
// with data still queued. Queued bytes come next, ahead of the peer's EOF or close and of a
// connection error, so whatever arrived before the end is still delivered. Waking proves nothing
// by itself, so the loop tests everything again.
asio::awaitable<std::pair<std::size_t, Error>> ChannelHandle::read_some(std::span<std::uint8_t> buf) {
  ChannelState& ch = *state_;
  for (;;) {
    if (ch.closed_locally) co_return std::pair{std::size_t{0}, Error::EndOfStream()};
    if (!ch.received.empty()) {
      const std::size_t n = ch.received.read(buf);
      // The window grows back only as the reader takes data, which bounds
      // what a slow reader can make us hold.
      connection_->consumed(ch);
      co_return std::pair{n, Error()};
    }
    if (ch.eof_received || ch.close_received) co_return std::pair{std::size_t{0}, Error::EndOfStream()};
    if (ch.end) co_return std::pair{std::size_t{0}, ch.end};
    if (Error err = co_await ch.readable.wait()) co_return std::pair{std::size_t{0}, err};
  }
}

// Hands out no data and no error: a failed wait just returns, and the caller learns the cause from
// read_some.
asio::awaitable<void> ChannelHandle::wait_readable() {
  ChannelState& ch = *state_;
  while (ch.received.empty() && !ch.closed_locally && !ch.eof_received && !ch.close_received && !ch.end) {
    if (co_await ch.readable.wait()) co_return;
  }
}

// Splits the data by send window and packet limits, sleeping while the window is zero. With a
// window of 40000 and a limit of 32768, 100000 bytes start as packets of 32768 and 7232, then
// wait. On failure the count covers only chunks whose write succeeded.
asio::awaitable<std::pair<std::size_t, Error>> ChannelHandle::write_all(std::span<const std::uint8_t> data) {
  ChannelState& ch = *state_;
  std::size_t done = 0;
  while (done < data.size()) {
    if (ch.closed_locally || ch.close_received) co_return std::pair{done, Error("ssh: channel closed")};
    if (ch.end) co_return std::pair{done, connection_->ended_error()};
    if (ch.send_window == 0) {
      if (Error err = co_await ch.writable.wait()) co_return std::pair{done, err};
      continue;
    }
    const std::size_t n = std::min<std::size_t>(
        {data.size() - done, ch.send_window, ch.send_max_packet, std::size_t{Connection::kMaxPacket}});
    // Charged before the write suspends, so another task writing to this channel meanwhile cannot
    // spend the same window.
    ch.send_window -= n;
    if (Error err = co_await connection_->write_data(ch.remote_id, data.subspan(done, n))) {
      co_return std::pair{done, err};
    }
    done += n;
  }
  co_return std::pair{done, Error()};
}

asio::awaitable<Error> ChannelHandle::send_request(std::string_view type, bool want_reply,
                                                   std::span<const std::uint8_t> data) {
  ChannelState& ch = *state_;
  if (ch.closed_locally || ch.close_received) co_return Error("ssh: channel closed");
  if (ch.end) co_return connection_->ended_error();
  std::shared_ptr<ReplyWaiter> waiter;
  if (want_reply) {
    waiter = std::make_shared<ReplyWaiter>(connection_->executor());
    // Queued before the request is written, since the reply may arrive while the write is still
    // suspended. Shared ownership keeps the waiter valid for the queue if this coroutine returns
    // early.
    ch.requests.push_back(waiter);
  }
  if (Error err = co_await connection_->write(msg::channel_request(ch.remote_id, type, want_reply, data))) {
    co_return err;
  }
  if (!waiter) co_return Error();
  if (Error err = co_await connection_->await_answer([&waiter] { return waiter->done; }, waiter->wake,
                                                     "the " + std::string(type) + " request")) {
    co_return err;
  }
  if (waiter->error) co_return waiter->error;
  if (!waiter->ok) co_return Error("ssh: " + std::string(type) + " request denied by peer");
  co_return Error();
}

}  // namespace ostrel::ssh
