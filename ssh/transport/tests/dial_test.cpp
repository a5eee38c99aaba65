// The dial under the SSH handshake: the relay's name is resolved afresh for
// every attempt, and a lookup that hangs ends with the attempt's deadline.
#include <chrono>
#include <string>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "net/dial.h"
#include "ssh/transport/transport.h"
#include "task/testing/run_to_end.h"

namespace ostrel::ssh {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A dialer like the agent's, with the resolver replaced.
TcpDialer dialer_with(net::Resolve resolve) {
  // The resolver is copied into the dialer and on into the options of each dial, so state that
  // must last across attempts, such as a lookup counter, has to be captured by reference.
  return [resolve](asio::any_io_executor ex, std::string address, milliseconds limit) {
    return net::dial_tcp(std::move(ex), address, net::DialOptions{limit, true, {}, resolve});
  };
}

TEST(TransportDial, ResolvesTheRelayAfreshForEveryAttempt) {
  // Two servers that accept and say nothing: each attempt ends at its
  // deadline, and what matters is where it connected.
  asio::io_context io;
  // Port 0 lets the system pick a free port, so the two servers differ. Both listen from here on,
  // and the kernel completes connections before accept() is called.
  asio::ip::tcp::acceptor old_home(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::acceptor new_home(io, {asio::ip::address_v4::loopback(), 0});
  const std::vector<asio::ip::tcp::endpoint> answers = {old_home.local_endpoint(), new_home.local_endpoint()};
  int lookups = 0;
  ClientConfig config;
  config.handshake_timeout = milliseconds(300);
  config.tcp_dial = dialer_with([&](std::string host, std::string) -> asio::awaitable<std::pair<net::Endpoints, Error>> {
    EXPECT_EQ(host, "relay.example");
    // The first lookup answers old_home, the second new_home. The modulo keeps an unexpected third
    // lookup inside the vector, and the count at the end reports it.
    co_return std::pair{net::Endpoints{answers[lookups++ % 2]}, Error{}};
  });
  for (auto* acceptor : {&old_home, &new_home}) {
    auto [transport, err] = testing::run_to_end(io, connect_transport(io.get_executor(), "relay.example:22", config));
    EXPECT_EQ(err.message(), "ssh: handshake timed out");
    asio::ip::tcp::socket accepted(io);
    // Had the attempt connected elsewhere, a blocking accept would hang the test; this way it
    // fails at once through `ec`.
    acceptor->non_blocking(true);
    asio::error_code ec;
    acceptor->accept(accepted, ec);
    EXPECT_FALSE(ec) << "attempt " << lookups << " did not reach the address its lookup gave";
  }
  EXPECT_EQ(lookups, 2);
}

TEST(TransportDial, AHungLookupEndsWithTheAttemptsDeadline) {
  asio::io_context io;
  ClientConfig config;
  config.handshake_timeout = milliseconds(300);
  config.tcp_dial = dialer_with([&](std::string, std::string) -> asio::awaitable<std::pair<net::Endpoints, Error>> {
    // Finite despite its name, so the test still ends if the attempt wrongly waits for the lookup.
    // as_tuple hands a cancelled wait back as a value instead of throwing.
    asio::steady_timer never(io, std::chrono::seconds(3));
    co_await never.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return std::pair{net::Endpoints{}, Error("too late")};
  });
  Clock::time_point returned;
  auto attempt = [&]() -> asio::awaitable<Error> {
    auto result = co_await connect_transport(io.get_executor(), "relay.example:22", config);
    // Taken as soon as the attempt returns, so whatever run_to_end does afterwards does not count.
    returned = Clock::now();
    co_return result.second;
  };
  const auto start = Clock::now();
  Error err = testing::run_to_end(io, attempt());
  // The time ran out while still dialling, so the text is the dial's own, unlike the handshake
  // timeout above, where TCP had connected.
  EXPECT_EQ(err.message(), "dial tcp relay.example:22: i/o timeout");
  EXPECT_EQ(err.cause(), Error::Cause::Unreachable) << "the SSH dial keeps the network library's mark";
  // The limit sits between the 300 ms deadline and the 3000 ms lookup, leaving 2200 ms of slack
  // for a slow machine.
  EXPECT_LT(returned - start, std::chrono::milliseconds(2500)) << "the attempt waited for the lookup";
}

}  // namespace
}  // namespace ostrel::ssh
