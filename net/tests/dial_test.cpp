/*
 * Drives dial_tcp and resolve_tcp through an event loop, mostly against loopback listeners, and
 * checks the connected endpoint or the exact error text. Each test owns its io_context, and
 * run_to_end runs one coroutine on it and hands back the result. No test accepts a connection: the
 * system completes the handshake from the listen queue, which is enough for a dial to succeed. The
 * later tests pass their own lookup function, and one also an address check, through DialOptions,
 * so the example names need no name server.
 */
#include "net/dial.h"

#include <chrono>
#include <string>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "task/testing/run_to_end.h"

namespace ostrel::net {
namespace {

using std::chrono::milliseconds;
using testing::run_to_end;
using Clock = std::chrono::steady_clock;

asio::awaitable<std::pair<asio::ip::tcp::socket, Error>> dial(asio::io_context& io, std::string address,
                                                              milliseconds limit = milliseconds(2000),
                                                              bool no_delay = true) {
  return dial_tcp(io.get_executor(), address, limit, no_delay);
}

TEST(DialTcp, ConnectsWithOrWithoutNoDelay) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, read back below, so runs do not collide on a fixed
  // number.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const std::string port = std::to_string(acceptor.local_endpoint().port());
  for (bool no_delay : {true, false}) {
    for (const std::string host : {"127.0.0.1", "localhost"}) {
      auto [socket, err] = run_to_end(io, dial(io, host + ":" + port, milliseconds(2000), no_delay));
      // Has to stop the test here: remote_endpoint and get_option throw on a socket that is not
      // connected.
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(socket.remote_endpoint().port(), acceptor.local_endpoint().port());
      asio::ip::tcp::no_delay option;
      socket.get_option(option);
      EXPECT_EQ(option.value(), no_delay);
    }
  }
}

TEST(DialTcp, FailuresNameTheAddress) {
  asio::io_context io;
  std::string closed_port;
  {
    // Leaving this scope closes the listener, so the port it was given is one where a connection
    // is refused.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    closed_port = std::to_string(acceptor.local_endpoint().port());
  }
  struct Case {
    std::string address;
    std::string error;
  };
  // One failure from the connection attempt and two from splitting the address. An IPv6 host
  // without brackets is ambiguous, hence too many colons. Malformed addresses are expected to
  // carry the same Unreachable cause as a refused connection.
  const Case cases[] = {
      {"127.0.0.1:" + closed_port, "dial tcp 127.0.0.1:" + closed_port + ": connect: connection refused"},
      {"::1:" + closed_port, "dial tcp ::1:" + closed_port + ": address ::1:" + closed_port +
                                 ": too many colons in address"},
      {"127.0.0.1", "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    auto [socket, err] = run_to_end(io, dial(io, c.address));
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(err.cause(), Error::Cause::Unreachable) << c.address;
    EXPECT_FALSE(socket.is_open());
  }
}

TEST(DialTcp, GivesUpWhenTheLimitPasses) {
  // A listener with a full accept queue leaves further connection attempts
  // hanging, as an unreachable host would.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  // Listening again on the same socket shrinks its queue to the smallest the system allows.
  acceptor.listen(0);
  const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  std::vector<asio::ip::tcp::socket> queued;
  Error err;
  // How many connections still fit in the queue depends on the system, so the loop dials until one
  // attempt fails. If all five connect, err stays empty and the checks below fail.
  for (int attempt = 0; attempt < 5 && err.message().empty(); ++attempt) {
    auto [socket, e] = run_to_end(io, dial(io, address, milliseconds(300)));
    err = e;
    // Keeps the connected sockets open while further attempts are made.
    queued.push_back(std::move(socket));
  }
  EXPECT_EQ(err.message(), "dial tcp " + address + ": i/o timeout");
  EXPECT_EQ(err.cause(), Error::Cause::Unreachable);
}

asio::ip::tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

TEST(ResolveTcp, AddressesAndNamesGiveTheSameEndpoints) {
  // Addresses with a port number are parsed in place; a shorthand address
  // goes to the system's resolver, which reads it the same way.
  asio::io_context io;
  struct Case {
    std::string host, port;
    asio::ip::tcp::endpoint expected;
  };
  const Case cases[] = {
      {"127.0.0.1", "5432", loopback(5432)},
      {"::1", "22", {asio::ip::address_v6::loopback(), 22}},
      {"127.1", "0080", loopback(80)},
  };
  for (const auto& c : cases) {
    auto [endpoints, err] =
        run_to_end(io, resolve_tcp(io.get_executor(), c.host, c.port, milliseconds(2000)));
    ASSERT_FALSE(err) << c.host << ": " << err.message();
    ASSERT_FALSE(endpoints.empty()) << c.host;
    // Only the first endpoint is compared, since a resolver may return more than one.
    EXPECT_EQ(endpoints.front(), c.expected) << c.host;
  }
}

TEST(DialTcp, ResolvesTheNameAfreshOnEveryCall) {
  // A name that moves between dials (a relay that failed over) is followed.
  asio::io_context io;
  asio::ip::tcp::acceptor first(io, loopback(0)), second(io, loopback(0));
  std::vector<asio::ip::tcp::endpoint> answers = {first.local_endpoint(), second.local_endpoint()};
  int lookups = 0;
  Resolve moving = [&](std::string host, std::string port) -> asio::awaitable<std::pair<Endpoints, Error>> {
    EXPECT_EQ(host, "relay.example");
    EXPECT_EQ(port, "22");
    // The first lookup gives answers[0], the second answers[1]. A dial that reused the earlier
    // result would reach the first listener twice and leave lookups at 1.
    co_return std::pair{Endpoints{answers[lookups++ % 2]}, Error{}};
  };
  for (const auto& expected : answers) {
    auto [socket, err] = run_to_end(io, dial_tcp(io.get_executor(), "relay.example:22",
                                                 DialOptions{milliseconds(2000), false, {}, moving}));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(socket.remote_endpoint(), expected);
  }
  EXPECT_EQ(lookups, 2);
}

TEST(DialTcp, AbandonsALookupThatOutlivesTheLimit) {
  asio::io_context io;
  Resolve hung = [&](std::string, std::string) -> asio::awaitable<std::pair<Endpoints, Error>> {
    // The lookup does finish, but after two seconds, ten times the limit given to the dial.
    asio::steady_timer never(io, std::chrono::seconds(2));
    co_await never.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return std::pair{Endpoints{loopback(9)}, Error{}};
  };
  Clock::time_point returned;
  auto timed = [&]() -> asio::awaitable<Error> {
    DialOptions options{milliseconds(200), false, {}, hung};
    auto [socket, err] = co_await dial_tcp(io.get_executor(), "slow.example:5432", std::move(options));
    // Read inside the coroutine, the moment the dial returns, so that time the loop spends
    // afterwards on the abandoned lookup is not counted.
    returned = Clock::now();
    co_return err;
  };
  const auto start = Clock::now();
  Error err = run_to_end(io, timed());
  EXPECT_EQ(err.message(), "dial tcp slow.example:5432: i/o timeout");
  EXPECT_EQ(err.cause(), Error::Cause::Unreachable);
  // 1500 ms lies well above the 200 ms limit, leaving room for a slow machine, and below the 2 s
  // the lookup takes.
  EXPECT_LT(returned - start, std::chrono::milliseconds(1500)) << "the dial waited for the lookup";
}

TEST(DialTcp, ConnectsOnlyToAddressesTheCheckAccepts) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, loopback(0));
  const auto allowed = acceptor.local_endpoint();
  // Another loopback address with the same port, so the two endpoints differ in the address alone.
  const asio::ip::tcp::endpoint refused(asio::ip::make_address("127.0.0.2"), allowed.port());
  int checked = 0;
  AddressCheck only_allowed = [&](const asio::ip::tcp::endpoint& endpoint) {
    ++checked;
    return endpoint == allowed ? Error{} : Error("dial tcp " + endpoint.address().to_string() + ": not allowed");
  };
  struct Case {
    Endpoints answer;
    std::string error;  // empty: connected to `allowed`
  };
  // In the first case the dial must pass over the rejected endpoint and go on to the next. In the
  // second nothing is left, and the error of the check comes back as it is, without
  // db.example:5432 in front.
  const Case cases[] = {
      {{refused, allowed}, ""},
      {{refused}, "dial tcp 127.0.0.2: not allowed"},
  };
  for (const auto& c : cases) {
    Resolve fixed = [&](std::string, std::string) -> asio::awaitable<std::pair<Endpoints, Error>> {
      co_return std::pair{c.answer, Error{}};
    };
    auto [socket, err] = run_to_end(io, dial_tcp(io.get_executor(), "db.example:5432",
                                                 DialOptions{milliseconds(2000), false, only_allowed, fixed}));
    EXPECT_EQ(err.message(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(socket.remote_endpoint(), allowed);
    }
  }
  // Two checks in the first case and one in the second: each endpoint is checked once.
  EXPECT_EQ(checked, 3);
}

}  // namespace
}  // namespace ostrel::net
