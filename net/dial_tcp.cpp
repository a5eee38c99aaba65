// resolve_tcp and dial_tcp, declared in dial.h.
//
// Name resolution runs getaddrinfo on a helper thread and cannot be cancelled,
// so it runs as a task of its own that the caller may abandon: when the limit
// passes first, the caller cancels the resolver and returns without waiting
// for a lookup that may hang. Connecting can be cancelled, so each attempt
// simply races the deadline.
#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 reports Asio's coroutine-frame operator delete as a mismatch for the
// aligned allocation it cannot see through; the pairing is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "net/dial.h"
#include "net/host_port.h"
#include "net/net_error.h"
#include "task/shutdown.h"
#include "task/use_tuple.h"

namespace ostrel::net {

namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

using task::use_tuple;

// A lookup the caller may walk away from; shared with the task that runs it.
struct Lookup {
  explicit Lookup(const asio::any_io_executor& executor)
      : resolver(executor), finished(task::NewShutdownChannel(executor)) {}

  asio::ip::tcp::resolver resolver;
  Endpoints endpoints;
  Error error;
  bool done = false;
  std::shared_ptr<task::ShutdownChannel> finished;
};

asio::awaitable<std::pair<Endpoints, Error>> system_resolve(asio::ip::tcp::resolver& resolver, const std::string& host,
                                                            const std::string& port) {
  auto [ec, results] = co_await resolver.async_resolve(host, port, use_tuple);
  if (ec) co_return std::pair{Endpoints{}, unreachable("dial tcp: lookup " + host + ": " + describe(ec))};
  Endpoints endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return std::pair{std::move(endpoints), Error{}};
}

asio::awaitable<void> run_lookup(std::shared_ptr<Lookup> lookup, std::string host, std::string port, Resolve resolve) {
  std::pair<Endpoints, Error> answer;
  if (resolve) {
    answer = co_await resolve(std::move(host), std::move(port));
  } else {
    answer = co_await system_resolve(lookup->resolver, host, port);
  }
  lookup->endpoints = std::move(answer.first);
  lookup->error = std::move(answer.second);
  lookup->done = true;
  lookup->finished->Close();
}

// An address and a port number need no lookup: getaddrinfo would only parse
// them, on the resolver's helper thread, at the cost of a thread hand-over and
// two wake-ups on every dial. Anything else (a name, a service name, a
// shorthand address such as "127.1") goes to the resolver as before.
std::optional<asio::ip::tcp::endpoint> literal_endpoint(const std::string& host, const std::string& port) {
  std::uint16_t number = 0;
  const char* end = port.data() + port.size();
  auto [rest, perr] = std::from_chars(port.data(), end, number);
  if (port.empty() || perr != std::errc() || rest != end) return std::nullopt;
  asio::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return asio::ip::tcp::endpoint(address, number);
}

// "i/o timeout" when the timer ended the wait, "operation was canceled" when
// the caller's own wait was cancelled.
template <typename Outcome>
std::string why_stopped(const Outcome& outcome) {
  const bool timed_out = outcome.index() == 1 && !std::get<0>(std::get<1>(outcome));
  return timed_out ? "i/o timeout" : "operation was canceled";
}

}  // namespace

asio::awaitable<std::pair<Endpoints, Error>> resolve_tcp(asio::any_io_executor executor, std::string host,
                                                         std::string port, std::chrono::milliseconds limit,
                                                         const Resolve& resolve) {
  if (!resolve) {
    if (auto endpoint = literal_endpoint(host, port)) co_return std::pair{Endpoints{*endpoint}, Error{}};
  }
  auto lookup = std::make_shared<Lookup>(executor);
  asio::co_spawn(executor, run_lookup(lookup, host, port, resolve), asio::detached);
  asio::steady_timer timer(executor, limit);
  auto outcome = co_await (lookup->finished->wait() || timer.async_wait(use_tuple));
  if (lookup->done) co_return std::pair{std::move(lookup->endpoints), std::move(lookup->error)};
  lookup->resolver.cancel();
  co_return std::pair{Endpoints{}, unreachable("dial tcp: lookup " + host + ": " + why_stopped(outcome))};
}

asio::awaitable<std::pair<asio::ip::tcp::socket, Error>> dial_tcp(asio::any_io_executor executor,
                                                                  std::string address, DialOptions options) {
  using Result = std::pair<asio::ip::tcp::socket, Error>;
  const auto deadline = Clock::now() + options.limit;
  auto split = split_host_port(address);
  if (split.second) {
    co_return Result{asio::ip::tcp::socket(executor),
                     unreachable("dial tcp " + address + ": " + split.second.message())};
  }
  const HostPort target = std::move(split.first);

  auto resolved = co_await resolve_tcp(executor, target.host, target.port, options.limit, options.resolve);
  const Endpoints endpoints = std::move(resolved.first);
  Error resolve_error = std::move(resolved.second);
  if (resolve_error) {
    // A lookup cut short names the whole address, as any other timeout does.
    if (Clock::now() >= deadline) resolve_error = unreachable("dial tcp " + address + ": i/o timeout");
    co_return Result{asio::ip::tcp::socket(executor), resolve_error};
  }

  asio::ip::tcp::socket socket(executor);
  asio::steady_timer timer(executor);
  Error first_failure;
  for (const auto& endpoint : endpoints) {
    if (options.check) {
      if (Error refused = options.check(endpoint)) {
        if (!first_failure) first_failure = refused;
        continue;
      }
    }
    asio::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (!ec) {
      timer.expires_at(deadline);
      // The two operations race as they are, not wrapped in coroutines of
      // their own: on every dial that spares two task frames and their
      // hand-overs through the event loop.
      auto [order, connect_ec, timer_ec] =
          co_await asio::experimental::make_parallel_group(socket.async_connect(endpoint, asio::experimental::deferred),
                                                           timer.async_wait(asio::experimental::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (order[0] == 1) {
        socket.close(ec);
        const char* why = timer_ec ? "operation was canceled" : "i/o timeout";
        co_return Result{asio::ip::tcp::socket(executor), unreachable("dial tcp " + address + ": " + why)};
      }
      ec = connect_ec;
    }
    if (!ec) {
      if (options.no_delay) socket.set_option(asio::ip::tcp::no_delay(true), ec);
      co_return Result{std::move(socket), Error{}};
    }
    if (!first_failure) {
      first_failure = unreachable("dial tcp " + endpoint_text(endpoint) + ": connect: " + describe(ec));
    }
    asio::error_code ignored;
    socket.close(ignored);
  }
  co_return Result{asio::ip::tcp::socket(executor),
                   first_failure ? first_failure : unreachable("dial tcp " + target.host + ": no addresses")};
}

}  // namespace ostrel::net
