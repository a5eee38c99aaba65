// An in-memory Transport for the connection layer's tests: the test plays
// the server by reading what the client wrote and feeding it messages.
#pragma once

#include <deque>
#include <memory>

#include <asio/io_context.hpp>

#include "ssh/transport/transport.h"
#include "task/signal.h"

namespace ostrel::ssh::testing {

// The two directions of the fake link, shared by the transport and the test.
class FakeLink {
 public:
  explicit FakeLink(asio::any_io_executor executor) : executor_(executor) {}

  // Server side.
  void send(Bytes message);
  // The next message the client wrote; empty once the link is closed and drained.
  asio::awaitable<Bytes> next();
  // Messages written and not yet taken by next().
  std::size_t pending() const { return from_client_.size(); }
  // Their bytes.
  std::size_t unsent_bytes() const { return unsent_bytes_; }
  // End the link as the server would (the client's reads fail with `reason`).
  void drop(Error reason);
  // Why the client failed the link for breaking the protocol; empty otherwise.
  const Error& protocol_failure() const { return protocol_failure_; }
  // While stalled, the client's writes wait.
  void stall_writes(bool on);
  // The client's later writes fail with `reason` while its reads go on, as
  // on a socket whose sending side broke first.
  void fail_writes(Error reason);
  bool closed() const { return closed_; }

  // Client side (used by FakeTransport).
  // Valid until the next call, as the real transport's.
  asio::awaitable<std::pair<std::span<const std::uint8_t>, Error>> read_message();
  // Copies the message only once writes are not stalled, as the real
  // transport reads it only once it has room: a caller whose bytes go
  // meanwhile is caught reading freed memory in the sanitizer build.
  asio::awaitable<Error> write_message(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);
  void close();
  void fail(Error cause);
  asio::any_io_executor executor() const { return executor_; }

 private:
  asio::any_io_executor executor_;
  std::deque<Bytes> to_client_;
  Bytes lent_;  // the message read_message handed out last
  std::deque<Bytes> from_client_;
  task::Signal to_client_wake_;
  task::Signal from_client_wake_;
  task::Signal writes_wake_;
  bool stalled_ = false;
  bool closed_ = false;
  Error reason_;
  Error write_failure_;
  Error protocol_failure_;
  std::size_t unsent_bytes_ = 0;
};

std::unique_ptr<Transport> make_fake_transport(std::shared_ptr<FakeLink> link);

}  // namespace ostrel::ssh::testing
