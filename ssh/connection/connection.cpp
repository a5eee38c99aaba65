/*
 * Does the I/O and the waiting around a ConnectionCore, which keeps the protocol state: messages
 * read go into receive(), output taken from it goes to the transport, and one timer serves its
 * earliest deadline. An operation registers with the core, arms the timer, sends, and sleeps on a
 * signal until its answer is there. Output has two possible writers, the write loop and a task in
 * send() that found the line idle; both use take_output() and then written(). The core reports its
 * end through on_end(), which stops the timer and shuts the transport.
 */
#include "ssh/connection/connection.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "ssh/connection/core/connection_messages.h"
#include "task/wakeup.h"

namespace ostrel::ssh {

Connection::Connection(std::unique_ptr<Transport> transport, std::chrono::steady_clock::duration reply_timeout)
    : transport_(std::move(transport)),
      executor_(transport_->get_executor()),
      timer_(executor_),
      core_([this](const Error& reason, bool protocol) { on_end(reason, protocol); }, reply_timeout) {}

void Connection::start() {
  // The reference held by each lambda keeps the connection, and the core inside it, alive until
  // that loop returns.
  auto self = shared_from_this();
  asio::co_spawn(executor_, [self]() { return self->read_loop(); }, asio::detached);
  asio::co_spawn(executor_, [self]() { return self->write_loop(); }, asio::detached);
}

void Connection::on_end(const Error& reason, bool protocol) {
  // Nothing is waited for any more.
  timer_.cancel();
  // Keeps armed_ in step with the cancelled timer; a stale time here would make arm_timer()
  // believe a wait is still running.
  armed_.reset();
  // A protocol error goes to fail() with its reason, other ends to a plain close().
  if (protocol) {
    transport_->fail(reason);
  } else {
    transport_->close();
  }
}

asio::awaitable<void> Connection::read_loop() {
  while (!core_.ended()) {
    auto [message, err] = co_await transport_->read_message();
    if (core_.ended()) break;
    if (err) {
      core_.end(std::move(err));
      break;
    }
    // The core is handed the time before each message, so what it does in receive() works with the
    // moment of arrival.
    core_.set_time(Clock::now());
    (void)core_.receive(message);  // a protocol error has ended the connection
  }
}

asio::awaitable<void> Connection::write_loop() {
  for (;;) {
    while (!core_.has_output() && !core_.ended()) (void)co_await task::wait_for(core_.output_signal());
    if (core_.ended()) break;
    const Outbox::Message message = core_.take_output();
    Error err = co_await transport_->write_message(message.head, message.body);
    // Reported on success and failure alike, and before end(), so the outcome of this message is
    // recorded first.
    core_.written(err);
    if (err) {
      core_.end(std::move(err));
      break;
    }
  }
}

asio::awaitable<Error> Connection::wait() {
  while (!core_.ended()) {
    if (Error err = co_await task::wait_for(core_.ended_signal())) co_return err;
  }
  co_return core_.end_reason();
}

void Connection::arm_timer() {
  const auto due = core_.next_deadline();
  // An earlier or equal wait is left alone. Armed for 10 s with 12 s due, nothing changes: the
  // timer fires at 10 s and on_timer() arms it for 12 s. With 8 s due, it is moved forward.
  if (!due || (armed_ && *armed_ <= *due)) return;
  armed_ = due;
  // Setting the time cancels the wait for the later one.
  timer_.expires_at(*due);
  // The weak pointer lets the connection go while a wait is pending; the handler then does
  // nothing.
  timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
    if (auto self = weak.lock()) self->on_timer(ec);
  });
}

void Connection::on_timer(std::error_code ec) {
  if (ec) return;  // set again, or the connection ended
  // This wait is used up. Left set, its past time would be no later than the next deadline, and
  // arm_timer() would return without starting a wait.
  armed_.reset();
  // The deadline may have been answered meanwhile: the core then only tells
  // the next one.
  core_.on_timer(Clock::now());
  arm_timer();
}

asio::awaitable<Error> Connection::await_answer(std::function<bool()> answered, task::Signal& signal) {
  // Tested before ended(), so an answer already received is still delivered when the connection
  // ends right after it.
  while (!answered()) {
    if (core_.ended()) co_return core_.ended_error();
    if (Error err = co_await task::wait_for(signal)) co_return err;
  }
  co_return Error();
}

asio::awaitable<Error> Connection::ask(std::shared_ptr<ReplyWaiter> waiter, Bytes request) {
  // The waiter must be registered with the core by now, since arm_timer() looks only at the core's
  // next deadline. Arming before the write keeps the timer running even while the write is stuck.
  arm_timer();
  if (Error err = co_await write(std::move(request))) co_return err;
  co_return co_await await_answer([&waiter] { return waiter->done; }, waiter->answered);
}

asio::awaitable<Error> Connection::send(std::vector<OutgoingMessage> messages, std::size_t* body_sent) {
  if (core_.ended()) co_return core_.ended_error();
  // Read before these messages join the outbox, as it asks whether anyone else's output was there
  // first.
  const bool first = core_.outbox().idle();
  Sending sending(core_.outbox(), std::move(messages));
  // On an idle line this task is the writer until its messages are out:
  // nobody else takes a message while one of them is being written, and
  // what comes meanwhile waits behind them.
  while (first && !sending.done()) {
    const Outbox::Message message = core_.take_output();
    Error err = co_await transport_->write_message(message.head, message.body);
    core_.written(err);
    if (err) core_.end(std::move(err));
  }
  // Messages queued behind others are written by another task; this one waits until they are
  // finished.
  while (!sending.done()) {
    Error err = co_await task::wait_for(sending.finished());
    // Withdrawn as `sending` goes, unless the transport may read it by now.
    if (err && !sending.taken()) co_return err;
  }
  // Counts body bytes only, not heads. The early returns above leave it untouched, so a caller
  // must set it to zero beforehand.
  if (body_sent) *body_sent = sending.body_bytes_sent();
  co_return sending.result();
}

asio::awaitable<Error> Connection::write(Bytes message) {
  std::vector<OutgoingMessage> messages;
  // The whole message travels as the head, which owns its bytes; the empty body borrows nothing
  // from the caller.
  messages.push_back({std::move(message), {}});
  co_return co_await send(std::move(messages));
}

asio::awaitable<std::pair<std::shared_ptr<Channel>, Error>> Connection::open_session() {
  if (core_.ended()) co_return std::pair{nullptr, core_.ended_error()};
  auto opened = core_.open_session(Clock::now());
  if (!opened) co_return std::pair{nullptr, Error("ssh: too many channels")};
  const ChannelId id = opened->id;
  // The handle closes the channel should this task be abandoned mid-way.
  auto handle = std::make_shared<ChannelHandle>(shared_from_this(), id);
  arm_timer();
  if (Error err = co_await write(std::move(opened->message))) co_return std::pair{nullptr, err};
  // open_result() has no value while the open is pending. Afterwards it holds an empty Error for
  // success or the reason for failure, which is read below.
  const auto answered = [this, id] { return core_.open_result(id).has_value(); };
  if (Error err = co_await await_answer(answered, core_.writable_signal(id))) {
    co_return std::pair{nullptr, err};
  }
  if (Error err = *core_.open_result(id)) co_return std::pair{nullptr, err};
  co_return std::pair{std::move(handle), Error()};
}

asio::awaitable<Connection::Reply> Connection::global_request(
    std::string_view type, std::span<const std::uint8_t> data,
    std::function<void(bool, std::span<const std::uint8_t>)> on_reply) {
  if (core_.ended()) co_return Reply{false, {}, core_.ended_error()};
  // Queued before the request goes out, so the reply can't arrive without its waiter. on_reply is
  // handed over here as well.
  auto waiter = core_.expect_global_reply(type, std::move(on_reply), Clock::now());
  if (Error err = co_await ask(waiter, msg::global_request(type, true, data))) co_return Reply{false, {}, err};
  // ok == false with an empty error is the server's refusal, not a failure of the connection.
  co_return Reply{waiter->ok, std::move(waiter->data), waiter->error};
}

namespace {

// The Client as the caller holds it: dropping it ends the connection.
class ClientHandle final : public Client {
 public:
  explicit ClientHandle(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  ~ClientHandle() override { close(); }

  asio::awaitable<std::pair<std::shared_ptr<Channel>, Error>> open_session() override {
    return connection_->open_session();
  }
  asio::awaitable<std::pair<std::shared_ptr<Listener>, Error>> listen(std::string_view network,
                                                                      std::string_view address) override {
    return connection_->listen(network, address);
  }
  // Ends with end of stream as the reason, marking a close the caller asked for. The destructor
  // takes the same path, so an explicit close() followed by the drop calls end() twice.
  void close() override { connection_->end(Error::EndOfStream()); }
  asio::awaitable<Error> wait() override { return connection_->wait(); }

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace

std::shared_ptr<Client> new_client(std::unique_ptr<Transport> transport,
                                   std::chrono::steady_clock::duration reply_timeout) {
  auto connection = std::make_shared<Connection>(std::move(transport), reply_timeout);
  // Comes after make_shared because start() and arm_timer() rely on a shared_ptr already owning
  // the connection.
  connection->start();
  return std::make_shared<ClientHandle>(std::move(connection));
}

}  // namespace ostrel::ssh
