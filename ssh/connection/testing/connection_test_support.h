// Helpers for driving a Client against a FakeLink from one test coroutine:
// start a client operation as its own task, then play the server.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ssh/connection/connection_api.h"
#include "ssh/connection/core/connection_messages.h"
#include "ssh/connection/testing/connection_fake_transport.h"
#include "ssh/wire/wire.h"
#include "task/wakeup.h"

namespace ostrel::ssh::testing {

template <class T>
struct Pending {
  std::optional<T> value;
  task::Signal wake;
  bool ready() const { return value.has_value(); }
};

// Runs `op` as a task of its own; `result(p)` waits for its value.
template <class T>
std::shared_ptr<Pending<T>> start(asio::any_io_executor ex, asio::awaitable<T> op) {
  auto p = std::make_shared<Pending<T>>();
  asio::co_spawn(ex, std::move(op), [p](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    p->value = std::move(v);
    p->wake.notify();
  });
  return p;
}

template <class T>
asio::awaitable<T> result(std::shared_ptr<Pending<T>> p) {
  while (!p->value) co_await task::wait_for(p->wake);
  co_return std::move(*p->value);
}

// Lets every ready task run before the test goes on.
asio::awaitable<void> settle(int rounds = 20);

inline std::string str(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }
inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A client message taken apart: its number and a reader over the rest.
struct Message {
  Bytes raw;
  std::uint8_t number() const { return raw.empty() ? 0 : raw[0]; }
  Reader body() const { return Reader(std::span<const std::uint8_t>(raw).subspan(1)); }
};

class ConnectionTest : public ::testing::Test {
 protected:
  asio::io_context io;
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>(io.get_executor());
  std::shared_ptr<Client> client = new_client(make_fake_transport(link));

  asio::any_io_executor ex() { return io.get_executor(); }

  // Runs the test body, then closes the client; every task must end.
  void run(std::function<asio::awaitable<void>()> body);

  // The next message from the client, which must have `number`.
  asio::awaitable<Message> expect(std::uint8_t number);
  // Takes every message the client has written, each of which must be a
  // window adjustment for `recipient`; returns the window they give back.
  asio::awaitable<std::uint64_t> window_given_back(std::uint32_t recipient);

  // Server side of opening a session: takes the open, confirms it.
  asio::awaitable<std::shared_ptr<Channel>> open_session(std::uint32_t server_id, std::uint32_t window = 1 << 20,
                                                         std::uint32_t max_packet = 32768,
                                                         std::uint32_t* client_id = nullptr);
  // Server side of a listen: takes the tcpip-forward request and agrees.
  asio::awaitable<std::shared_ptr<Listener>> listen(std::string address);
  // A forwarded-tcpip open from the server.
  void forward(std::uint32_t sender, std::string_view host, std::uint32_t port,
               std::string_view originator = "10.0.0.1", std::uint32_t originator_port = 40000,
               std::uint32_t max_packet = 32768);
  void data(std::uint32_t recipient, std::string_view text);
};

}  // namespace ostrel::ssh::testing
