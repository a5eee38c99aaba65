// A channel as a byte stream, used from the caller's tasks.
#include "ssh/connection/connection.h"
#include "ssh/connection/core/connection_messages.h"
#include "task/wakeup.h"

namespace ostrel::ssh {

std::optional<Error> ChannelHandle::read_state() const { return connection_->core().read_status(*state_); }

asio::awaitable<std::pair<std::size_t, Error>> ChannelHandle::read_some(std::span<std::uint8_t> buf) {
  for (;;) {
    if (const auto state = read_state()) {
      if (*state) co_return std::pair{std::size_t{0}, *state};
      co_return std::pair{connection_->core().read(*state_, buf), Error()};
    }
    if (Error err = co_await task::wait_for(state_->readable)) co_return std::pair{std::size_t{0}, err};
  }
}

asio::awaitable<Error> ChannelHandle::read_lent(std::vector<std::span<const std::uint8_t>>& pieces) {
  pieces.clear();
  for (;;) {
    if (const auto state = read_state()) {
      if (*state) co_return *state;
      pieces.resize(kMaxLentPieces);
      pieces.resize(state_->received.lend(pieces));
      co_return Error();
    }
    if (Error err = co_await task::wait_for(state_->readable)) co_return err;
  }
}

asio::awaitable<void> ChannelHandle::wait_readable() {
  while (!read_state()) {
    if (co_await task::wait_for(state_->readable)) co_return;
  }
}

asio::awaitable<std::pair<std::size_t, Error>> ChannelHandle::write_all(std::span<const std::uint8_t> data) {
  ChannelState& ch = *state_;
  ConnectionCore& core = connection_->core();
  std::size_t done = 0;
  while (done < data.size()) {
    Error status = core.write_status(ch);
    if (status) co_return std::pair{done, status};
    // What the window allows goes to the writer in one round, a few packets
    // at most: the writer sends them back to back, and this task wakes once.
    std::vector<OutgoingMessage> messages;
    std::size_t queued = done;
    while (queued < data.size() && messages.size() < kPacketsPerRound) {
      const std::size_t n = core.take_send_window(ch, data.size() - queued);
      if (n == 0) break;
      const auto head = msg::channel_data_head(ch.remote_id, n);
      messages.push_back({Bytes(head.begin(), head.end()), data.subspan(queued, n)});
      queued += n;
    }
    if (messages.empty()) {
      Error err = co_await task::wait_for(ch.writable);
      if (err) co_return std::pair{done, err};
      continue;
    }
    std::size_t sent = 0;
    Error err = co_await connection_->send(std::move(messages), &sent);
    done += sent;
    if (err) co_return std::pair{done, err};
  }
  co_return std::pair{done, Error()};
}

asio::awaitable<Error> ChannelHandle::send_request(std::string_view type, bool want_reply,
                                                   std::span<const std::uint8_t> data) {
  ChannelState& ch = *state_;
  if (Error err = connection_->core().write_status(ch)) co_return err;
  Bytes request = msg::channel_request(ch.remote_id, type, want_reply, data);
  if (!want_reply) co_return co_await connection_->write(std::move(request));
  auto waiter = connection_->core().expect_channel_reply(ch, type, Clock::now());
  if (Error err = co_await connection_->ask(waiter, std::move(request))) co_return err;
  if (waiter->error) co_return waiter->error;
  if (!waiter->ok) co_return Error("ssh: " + std::string(type) + " request denied by peer");
  co_return Error();
}

}  // namespace ostrel::ssh
