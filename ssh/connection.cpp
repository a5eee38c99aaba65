/*
 * Runs one SSH connection over a transport: the reader passes each incoming message to dispatch(),
 * while messages queued by post() leave through the writer task. Requests and session opens write
 * directly, then sleep in await_answer() until they are answered or the reply timeout ends the
 * connection. These tasks share the channel table, the request queues and ended_ on one executor,
 * so what was checked before a co_await may have changed after it. Failures of the transport or
 * the protocol lead to end(), whose first call fixes the reason and wakes those who wait.
 */
#include "ssh/connection.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include "ssh/connection_messages.h"

namespace ostrel::ssh {

void ReplyWaiter::finish(bool success, Bytes reply, Error err) {
  // The first result stands. A waiter failed by close_channel() stays queued, so the late reply
  // may finish it a second time, which must change nothing.
  if (done) return;
  done = true;
  ok = success;
  data = std::move(reply);
  error = std::move(err);
  // Runs before the wake-up, while data is still in place; the waiting task moves it out later. A
  // waiter that fails with an error skips the callback.
  if (on_reply && !error) on_reply(ok, data);
  wake.notify();
}

Connection::Connection(std::unique_ptr<Transport> transport, std::chrono::steady_clock::duration reply_timeout)
    : transport_(std::move(transport)),
      executor_(transport_->get_executor()),
      reply_timeout_(reply_timeout),
      ended_wake_(executor_),
      outbox_wake_(executor_) {}

void Connection::start() {
  // Each lambda holds self, so the connection outlives both loops even if the caller drops its
  // handle.
  auto self = shared_from_this();
  asio::co_spawn(executor_, [self]() { return self->read_loop(); }, asio::detached);
  asio::co_spawn(executor_, [self]() { return self->write_loop(); }, asio::detached);
}

asio::awaitable<void> Connection::read_loop() {
  while (!ended_) {
    auto [message, err] = co_await transport_->read_message();
    // The connection may have ended during the read; whatever the read returned is then dropped.
    if (ended_) break;
    if (err) {
      end(std::move(err));
      break;
    }
    if (Error bad = dispatch(message)) fail(std::move(bad));
  }
}

asio::awaitable<void> Connection::write_loop() {
  for (;;) {
    while (outbox_.empty() && !ended_) co_await outbox_wake_.wait();
    if (ended_) break;
    // Taken out of the queue before the write suspends: meanwhile post() may append and end() may
    // clear outbox_, but the local message keeps its bytes.
    Bytes message = std::move(outbox_.front());
    outbox_.pop_front();
    if (Error err = co_await transport_->write_message(message, {})) {
      end(std::move(err));
      break;
    }
  }
}

void Connection::end(Error reason) {
  if (ended_) return;
  // Set before anything is closed or woken, so a nested end() or post() returns at once and the
  // first reason stays.
  ended_ = true;
  end_reason_ = std::move(reason);
  transport_->close();
  outbox_.clear();
  outbox_wake_.notify();
  const Error failure = ended_error();
  for (auto& channel : channels_) {
    if (!channel) continue;
    channel->end = end_reason_;
    channel->released = true;
    // An open still in progress is waiting in open_session(), which reads open_error; channels
    // past that phase learn the reason from channel->end.
    if (channel->phase == ChannelState::Phase::Opening) channel->open_error = failure;
    for (auto& r : channel->requests) r->finish(false, {}, failure);
    channel->requests.clear();
    channel->readable.notify();
    channel->writable.notify();
  }
  channels_.clear();
  free_ids_.clear();
  open_channels_ = 0;
  window_waiters_.clear();
  window_granted_ = 0;
  for (auto& r : global_requests_) r->finish(false, {}, failure);
  global_requests_.clear();
  for (auto& weak : registered_) {
    auto listener = weak.lock();
    if (!listener) continue;
    listener->closed = true;
    listener->waiting.clear();
    listener->wake.notify();
  }
  registered_.clear();
  listeners_.clear();
  ended_wake_.notify();
}

void Connection::fail(Error cause) {
  if (ended_) return;
  // Has to come before end(), which closes the transport and takes the cause by move.
  transport_->fail(cause);
  end(std::move(cause));  // its close() finds the transport ended already
}

Error Connection::ended_error() const {
  // A normal close is stored as end of stream. Operations get a plain error instead, so that it
  // can't pass for the end of a channel's data; wait() still returns the stored reason.
  if (end_reason_.is_eof()) return Error("ssh: connection closed");
  return end_reason_;
}

asio::awaitable<Error> Connection::wait() {
  while (!ended_) {
    if (Error err = co_await ended_wake_.wait()) co_return err;
  }
  co_return end_reason_;
}

namespace {

std::string duration_text(std::chrono::steady_clock::duration d) {
  using namespace std::chrono;
  // Whole seconds print as "30s", anything else in milliseconds: 1.5 s gives "1500ms". Fractions
  // of a millisecond are cut off, so 500 µs gives "0ms".
  if (d % seconds(1) == d.zero()) return std::to_string(duration_cast<seconds>(d).count()) + "s";
  return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
}

}  // namespace

asio::awaitable<Error> Connection::await_answer(std::function<bool()> answered, Wakeup& wake, std::string_view what) {
  // A steady timer: no change of the wall clock stretches or fires it. Its
  // handler ends the connection, which wakes every waiter; leaving this
  // scope cancels it.
  asio::steady_timer deadline(executor_, reply_timeout_);
  // Holds the connection weakly, so a pending deadline doesn't keep it alive, and copies the text
  // because the caller's view may be gone when the handler runs.
  deadline.async_wait([weak = weak_from_this(), what = std::string(what), after = reply_timeout_](std::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->end(Error("ssh: no answer to " + what + " within " + duration_text(after)));
  });
  // The answer is tested before ended_, so one that arrived just before the connection ended still
  // counts. Testing again after each wake-up also covers signals raised for other reasons, such as
  // a window change on writable.
  while (!answered()) {
    if (ended_) co_return ended_error();
    if (Error err = co_await wake.wait()) co_return err;
  }
  co_return Error();
}

asio::awaitable<Error> Connection::write(Bytes message) { co_return co_await write_parts(message, {}); }

// The data is not copied: the caller must keep it valid until this completes. The head lives in
// the coroutine's frame for as long.
asio::awaitable<Error> Connection::write_data(std::uint32_t recipient, std::span<const std::uint8_t> data) {
  const auto head = msg::channel_data_head(recipient, data.size());
  co_return co_await write_parts(head, data);
}

asio::awaitable<Error> Connection::write_parts(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
  if (ended_) co_return ended_error();
  Error err = co_await transport_->write_message(head, body);
  // A message that failed to go out ends the whole connection, not just this call, because part of
  // it may already be on the wire.
  if (err) end(err);
  co_return err;
}

void Connection::post(Bytes message) {
  if (ended_) return;
  // With 16384 messages waiting, the next one ends the connection instead of being dropped, since
  // a lost reply or close would leave the two sides out of step.
  if (outbox_.size() >= kMaxQueuedMessages) {
    // Only a peer that sends requests faster than it reads our answers gets here.
    fail(Error("ssh: protocol error: peer does not read its replies"));
    return;
  }
  outbox_.push_back(std::move(message));
  outbox_wake_.notify();
}

std::shared_ptr<ChannelState> Connection::add_channel(ChannelState::Phase phase) {
  if (ended_ || open_channels_ >= kMaxChannels) return nullptr;
  std::uint32_t id;
  // Freed ids are reused oldest first, and the table grows only when none is free. With release()
  // this keeps channels_.size() equal to open_channels_ plus free_ids_.size(), so ids stay below
  // kMaxChannels: with 5 slots all in use, the new id is 5.
  if (!free_ids_.empty()) {
    id = free_ids_.front();
    free_ids_.pop_front();
  } else {
    id = static_cast<std::uint32_t>(channels_.size());
    channels_.emplace_back();
  }
  auto channel = std::make_shared<ChannelState>(executor_, id, &received_held_);
  channel->phase = phase;
  channels_[id] = channel;
  ++open_channels_;
  return channel;
}

void Connection::release(ChannelState& channel) {
  if (channel.released) return;
  channel.released = true;
  // Copied first because the reset below may destroy the channel that holds it.
  const std::uint32_t id = channel.local_id;
  free_ids_.push_back(id);
  --open_channels_;
  channels_[id].reset();  // may destroy `channel` when no handle holds it
}

ChannelState* Connection::lookup(std::uint32_t id) {
  // An id past the table and a released slot both give null. The pointer is borrowed and may
  // dangle once the channel is released.
  return id < channels_.size() ? channels_[id].get() : nullptr;
}

void Connection::close_channel(ChannelState& channel) {
  if (channel.closed_locally) return;
  channel.closed_locally = true;
  // Unread data is dropped before the recount, so that it no longer weighs on the window budget.
  channel.received.clear();
  recount(channel);
  // Waiters stay queued, finished, so that late replies still match in order.
  for (auto& waiter : channel.requests) waiter->finish(false, {}, Error("ssh: channel closed"));
  channel.readable.notify();
  channel.writable.notify();
  if (channel.released || channel.close_sent) return;
  channel.close_sent = true;
  // The peer's channel number is unknown until the confirmation, so no CLOSE can be addressed yet;
  // close_sent records that one is owed.
  if (channel.phase == ChannelState::Phase::Opening) return;  // sent once the open is confirmed
  post(msg::channel_only(msg::kChannelClose, channel.remote_id));
}

asio::awaitable<std::pair<std::shared_ptr<Channel>, Error>> Connection::open_session() {
  if (ended_) co_return std::pair{nullptr, ended_error()};
  auto state = add_channel(ChannelState::Phase::Opening);
  if (!state) co_return std::pair{nullptr, Error("ssh: too many channels")};
  // The handle closes the channel should this task be abandoned mid-way.
  auto handle = std::make_shared<ChannelHandle>(shared_from_this(), state);
  // The window is set and counted before the open is written, since the message announces this
  // very number to the server.
  state->receive_window = initial_window();
  recount(*state);
  if (Error err = co_await write(msg::channel_open("session", state->local_id, state->receive_window, kMaxPacket))) {
    co_return std::pair{nullptr, err};
  }
  // Two outcomes end the wait: the phase leaves Opening, or open_error is set by a refusal or by
  // end().
  const auto answered = [&state] { return state->phase != ChannelState::Phase::Opening || state->open_error; };
  if (Error err = co_await await_answer(answered, state->writable, "the session open")) {
    co_return std::pair{nullptr, err};
  }
  if (state->open_error) co_return std::pair{nullptr, state->open_error};
  co_return std::pair{std::move(handle), Error()};
}

asio::awaitable<Connection::Reply> Connection::global_request(
    std::string_view type, std::span<const std::uint8_t> data,
    std::function<void(bool, std::span<const std::uint8_t>)> on_reply) {
  if (ended_) co_return Reply{false, {}, ended_error()};
  auto waiter = std::make_shared<ReplyWaiter>(executor_);
  waiter->on_reply = std::move(on_reply);
  // Replies come in the order of the requests, so the waiter queues before the write.
  global_requests_.push_back(waiter);
  if (Error err = co_await write(msg::global_request(type, true, data))) co_return Reply{false, {}, err};
  if (Error err = co_await await_answer([&waiter] { return waiter->done; }, waiter->wake, type)) {
    co_return Reply{false, {}, err};
  }
  // A refusal by the server is ok == false with an empty error; a set error means no answer came.
  co_return Reply{waiter->ok, std::move(waiter->data), waiter->error};
}

void Connection::refuse(std::uint32_t remote_id, std::uint32_t reason, std::string_view description) {
  post(msg::open_failure(remote_id, reason, description));
}

namespace {

// The Client as the caller holds it: dropping it ends the connection.
class ClientHandle final : public Client {
 public:
  explicit ClientHandle(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  // Needed because the two loops own the connection as well: releasing this pointer alone would
  // leave them running.
  ~ClientHandle() override { close(); }

  asio::awaitable<std::pair<std::shared_ptr<Channel>, Error>> open_session() override {
    return connection_->open_session();
  }
  asio::awaitable<std::pair<std::shared_ptr<Listener>, Error>> listen(std::string_view network,
                                                                      std::string_view address) override {
    return connection_->listen(network, address);
  }
  void close() override { connection_->end(Error::EndOfStream()); }
  asio::awaitable<Error> wait() override { return connection_->wait(); }

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace

std::shared_ptr<Client> new_client(std::unique_ptr<Transport> transport,
                                   std::chrono::steady_clock::duration reply_timeout) {
  // A shared_ptr must own the connection before start(), which calls shared_from_this().
  auto connection = std::make_shared<Connection>(std::move(transport), reply_timeout);
  connection->start();
  return std::make_shared<ClientHandle>(std::move(connection));
}

}  // namespace ostrel::ssh
