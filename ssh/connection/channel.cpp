// A channel as a byte stream, used from the caller's tasks.
#include "ssh/connection/connection.h"
#include "ssh/connection/core/connection_messages.h"
#include "task/wakeup.h"

namespace ostrel::ssh {

asio::awaitable<std::pair<std::size_t, Error>> ChannelHandle::read_some(std::span<std::uint8_t> buf) {
  ConnectionCore& core = connection_->core();
  for (;;) {
    // No value means nothing to read yet, so wait; a value holding an error means reading is over;
    // a value holding an empty Error means read() has something to deliver.
    if (const auto state = core.read_status(id_)) {
      if (*state) co_return std::pair{std::size_t{0}, *state};
      core.set_time(Clock::now());  // the window the read gives back starts a round trip's measure
      co_return std::pair{core.read(id_, buf), Error()};
    }
    Error err = co_await task::wait_for(core.readable_signal(id_));
    if (err) co_return std::pair{std::size_t{0}, err};
  }
}

asio::awaitable<Error> ChannelHandle::read_lent(std::vector<std::span<const std::uint8_t>>& pieces) {
  ConnectionCore& core = connection_->core();
  // Cleared up front so that a return with an error leaves the caller no spans from an earlier
  // call.
  pieces.clear();
  for (;;) {
    if (const auto state = core.read_status(id_)) {
      if (*state) co_return *state;
      // Makes room for the most pieces lend() may fill, then cuts the vector to the number it
      // reports.
      pieces.resize(kMaxLentPieces);
      pieces.resize(core.lend(id_, pieces));
      co_return Error();
    }
    Error err = co_await task::wait_for(core.readable_signal(id_));
    if (err) co_return err;
  }
}

asio::awaitable<void> ChannelHandle::wait_readable() {
  ConnectionCore& core = connection_->core();
  // Returns on data, on the end of the stream and on a failed wait alike; the caller learns which
  // from its next read.
  while (!core.read_status(id_)) {
    Error err = co_await task::wait_for(core.readable_signal(id_));
    if (err) co_return;
  }
}

asio::awaitable<std::pair<std::size_t, Error>> ChannelHandle::write_all(std::span<const std::uint8_t> data) {
  ConnectionCore& core = connection_->core();
  std::size_t done = 0;
  while (done < data.size()) {
    Error status = core.write_status(id_);
    if (status) co_return std::pair{done, status};
    // What the window allows goes to the writer in one round, a few packets
    // at most: the writer sends them back to back, and this task wakes once.
    std::vector<OutgoingMessage> messages;
    std::size_t queued = done;
    while (queued < data.size() && messages.size() < kPacketsPerRound) {
      // May grant less than asked. The bytes are taken from the window here, before sending, so
      // the next pass sees only what is left.
      const std::size_t n = core.take_send_window(id_, data.size() - queued);
      if (n == 0) break;
      const auto head = msg::channel_data_head(core.remote_id(id_), n);
      // The head is copied into the message but the body is a view of data, which must stay valid
      // until send() returns.
      messages.push_back({Bytes(head.begin(), head.end()), data.subspan(queued, n)});
      queued += n;
    }
    // No window at all: sleep until writable, then check the status again, as the channel may have
    // closed meanwhile.
    if (messages.empty()) {
      Error err = co_await task::wait_for(core.writable_signal(id_));
      if (err) co_return std::pair{done, err};
      continue;
    }
    std::size_t sent = 0;
    Error err = co_await connection_->send(std::move(messages), &sent);
    // Added before the error check, so the returned count includes what left in a round that then
    // failed.
    done += sent;
    if (err) co_return std::pair{done, err};
  }
  co_return std::pair{done, Error()};
}

asio::awaitable<Error> ChannelHandle::send_request(std::string_view type, bool want_reply,
                                                   std::span<const std::uint8_t> data) {
  ConnectionCore& core = connection_->core();
  if (Error err = core.write_status(id_)) co_return err;
  Bytes request = msg::channel_request(core.remote_id(id_), type, want_reply, data);
  // Without want_reply success means only that the request was sent; the peer's opinion is never
  // learned.
  if (!want_reply) co_return co_await connection_->write(std::move(request));
  // Registered before the request is sent: channel replies carry no request number and are matched
  // by order alone.
  auto waiter = core.expect_channel_reply(id_, type, Clock::now());
  if (Error err = co_await connection_->ask(waiter, std::move(request))) co_return err;
  // An error means no answer will come, while ok == false is the peer's own refusal.
  if (waiter->error) co_return waiter->error;
  if (!waiter->ok) co_return Error("ssh: " + std::string(type) + " request denied by peer");
  co_return Error();
}

}  // namespace ostrel::ssh
