// dial_tcp, declared in tcp_stream.h.
//
// Name resolution runs getaddrinfo on a helper thread and cannot be cancelled,
// so the attempt runs as a task of its own that the caller may abandon: when
// the limit passes first, the caller closes the attempt's socket, cancels the
// resolver and returns without waiting for a lookup that may hang.
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "common/host_port.h"
#include "common/net_error.h"
#include "common/shutdown.h"
#include "common/tcp_stream.h"

namespace ostrel::common {

namespace {

// Makes each wait return its error code instead of throwing, so the code after it can look at
// `abandoned` before it judges the error.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// State shared by dial_tcp and run_attempt through a shared_ptr, so the resolver and socket
// outlive a caller that has given up. The flags are plain bools: the two must not run at the same
// moment on different threads.
struct DialAttempt {
  explicit DialAttempt(const asio::any_io_executor& executor)
      : resolver(executor), socket(executor), finished(NewShutdownChannel(executor)) {}

  // The result is stored before the channel closes, because closing it wakes the caller, which
  // reads `done` and `error`. Each path through run_attempt that finishes does so once and then
  // ends.
  void finish(Error e) {
    error = std::move(e);
    done = true;
    finished->Close();
  }

  void abandon() {
    // Set first, so that the task finds it when the cancelled lookup or closed socket wakes it.
    abandoned = true;
    resolver.cancel();
    asio::error_code ignored;
    socket.close(ignored);
  }

  asio::ip::tcp::resolver resolver;
  asio::ip::tcp::socket socket;
  Error error;
  bool done = false;
  bool abandoned = false;
  std::shared_ptr<ShutdownChannel> finished;
};

// The target is taken by value because this task can outlive the frame of dial_tcp.
asio::awaitable<void> run_attempt(std::shared_ptr<DialAttempt> attempt, HostPort target, bool no_delay) {
  auto [resolve_ec, results] = co_await attempt->resolver.async_resolve(target.host, target.port, use_tuple);
  if (attempt->abandoned) {
    co_return;
  }
  if (resolve_ec) {
    attempt->finish(Error("dial tcp: lookup " + target.host + ": " + describe(resolve_ec)));
    co_return;
  }

  Error first_failure;
  for (const auto& entry : results) {
    const auto endpoint = entry.endpoint();
    asio::error_code ec;
    attempt->socket.open(endpoint.protocol(), ec);
    if (!ec) {
      std::tie(ec) = co_await attempt->socket.async_connect(endpoint, use_tuple);
    }
    // Without this check, the error from a socket closed by abandon() would look like a failed
    // address, and the loop would open the socket again for the next one.
    if (attempt->abandoned) {
      co_return;
    }
    if (!ec) {
      if (no_delay) {
        // A failure to set the option is not reported; the connection still counts as made.
        attempt->socket.set_option(asio::ip::tcp::no_delay(true), ec);
      }
      attempt->finish(Error{});
      co_return;
    }
    // With several addresses, the first failure is the one reported, even when later ones fail
    // differently.
    if (!first_failure) {
      first_failure = Error("dial tcp " + endpoint_text(endpoint) + ": connect: " + describe(ec));
    }
    asio::error_code ignored;
    // An open socket cannot be opened again, so it is closed before the next address is tried.
    attempt->socket.close(ignored);
  }
  attempt->finish(first_failure ? first_failure : Error("dial tcp " + target.host + ": no addresses"));
}

}  // namespace

asio::awaitable<std::pair<asio::ip::tcp::socket, Error>> dial_tcp(asio::any_io_executor executor,
                                                                  std::string_view host_port,
                                                                  std::chrono::milliseconds limit,
                                                                  bool no_delay) {
  using namespace asio::experimental::awaitable_operators;
  const std::string address(host_port);
  auto [target, split_error] = split_host_port(address);
  if (split_error) {
    co_return std::pair{asio::ip::tcp::socket(executor), Error("dial tcp " + address + ": " + split_error.message())};
  }

  auto attempt = std::make_shared<DialAttempt>(executor);
  asio::co_spawn(executor, run_attempt(attempt, std::move(target), no_delay), asio::detached);

  // One limit covers the lookup and all connection attempts together, not each address.
  asio::steady_timer timer(executor, limit);
  auto outcome = co_await (attempt->finished->wait() || timer.async_wait(use_tuple));
  // Tests `done` and not which wait ended first, so an attempt that finishes just as the timer
  // fires still counts.
  if (attempt->done) {
    if (attempt->error) {
      co_return std::pair{asio::ip::tcp::socket(executor), attempt->error};
    }
    // The socket can be moved out because run_attempt does not touch it after finish().
    co_return std::pair{std::move(attempt->socket), Error{}};
  }
  attempt->abandon();
  // Without the timer having fired, the caller's own wait was cancelled.
  const bool timed_out = outcome.index() == 1 && !std::get<0>(std::get<1>(outcome));
  const std::string why = timed_out ? std::string("i/o timeout") : std::string("operation was canceled");
  co_return std::pair{asio::ip::tcp::socket(executor), Error("dial tcp " + address + ": " + why)};
}

}  // namespace ostrel::common
