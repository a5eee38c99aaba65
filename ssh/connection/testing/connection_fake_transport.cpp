/*
 * Carries whole messages between a client and a test through two in-memory queues, one per
 * direction. Putting a message in a queue notifies that direction's signal, and the reading side
 * waits on it in a loop that checks the queue and the closed flag again after each wake. The
 * transport class at the bottom passes its calls on to a shared link, so the test can keep
 * steering the link after the client has taken the transport. Closing is final, and the first
 * reason given is the one kept.
 */
#include "ssh/connection/testing/connection_fake_transport.h"

#include "task/wakeup.h"

namespace ostrel::ssh::testing {

void FakeLink::send(Bytes message) {
  to_client_.push_back(std::move(message));
  to_client_wake_.notify();
}

asio::awaitable<Bytes> FakeLink::next() {
  while (from_client_.empty() && !closed_) co_await task::wait_for(from_client_wake_);
  if (from_client_.empty()) co_return Bytes{};
  Bytes m = std::move(from_client_.front());
  from_client_.pop_front();
  // Bytes count as unsent from the client's write until the test takes the message here.
  unsent_bytes_ -= m.size();
  co_return m;
}

void FakeLink::drop(Error reason) {
  if (closed_) return;
  closed_ = true;
  reason_ = std::move(reason);
  // A waiting read, a waiting next() and a stalled write each sit on a different signal, so all
  // three must be woken to see closed_.
  to_client_wake_.notify();
  from_client_wake_.notify();
  writes_wake_.notify();
}

void FakeLink::stall_writes(bool on) {
  stalled_ = on;
  writes_wake_.notify();
}

void FakeLink::fail_writes(Error reason) { write_failure_ = std::move(reason); }

asio::awaitable<std::pair<std::span<const std::uint8_t>, Error>> FakeLink::read_message() {
  while (to_client_.empty() && !closed_) co_await task::wait_for(to_client_wake_);
  // Checked before the queue: messages the client has not read by the time of the drop are not
  // delivered, whereas next() drains its queue first.
  if (closed_) co_return std::pair{std::span<const std::uint8_t>(), reason_};
  lent_ = std::move(to_client_.front());
  to_client_.pop_front();
  co_return std::pair{std::span<const std::uint8_t>(lent_), Error()};
}

asio::awaitable<Error> FakeLink::write_message(std::span<const std::uint8_t> head,
                                               std::span<const std::uint8_t> body) {
  while (stalled_ && !closed_) co_await task::wait_for(writes_wake_);
  if (closed_) co_return Error("fake: link closed");
  // Tested after the stall, so a failure set while a write is stalled also hits that write.
  if (write_failure_) co_return write_failure_;
  Bytes payload(head.begin(), head.end());
  payload.insert(payload.end(), body.begin(), body.end());
  unsent_bytes_ += payload.size();
  from_client_.push_back(std::move(payload));
  from_client_wake_.notify();
  co_return Error();
}

void FakeLink::close() { drop(Error("fake: closed by client")); }

void FakeLink::fail(Error cause) {
  // A failure reported after the link has closed is not recorded, so protocol_failure() stays
  // empty.
  if (closed_) return;
  protocol_failure_ = cause;
  drop(std::move(cause));
}

namespace {

class FakeTransport final : public Transport {
 public:
  explicit FakeTransport(std::shared_ptr<FakeLink> link) : link_(std::move(link)) {}
  asio::awaitable<std::pair<std::span<const std::uint8_t>, Error>> read_message() override {
    return link_->read_message();
  }
  asio::awaitable<Error> write_message(std::span<const std::uint8_t> head,
                                       std::span<const std::uint8_t> body) override {
    return link_->write_message(head, body);
  }
  std::size_t unsent_bytes() const override { return link_->unsent_bytes(); }
  void close() override { link_->close(); }
  void fail(Error cause) override { link_->fail(std::move(cause)); }
  const asio::ip::tcp::endpoint& remote_endpoint() const override { return endpoint_; }
  asio::any_io_executor get_executor() override { return link_->executor(); }

 private:
  std::shared_ptr<FakeLink> link_;
  asio::ip::tcp::endpoint endpoint_;
};

}  // namespace

std::unique_ptr<Transport> make_fake_transport(std::shared_ptr<FakeLink> link) {
  return std::make_unique<FakeTransport>(std::move(link));
}

}  // namespace ostrel::ssh::testing
