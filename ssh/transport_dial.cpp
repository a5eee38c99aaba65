// connect_transport: resolve, connect, socket options, and the handshake, all
// under one deadline.
//
// A C++ library header must come before Asio's: Asio picks its coroutine frame
// allocator (aligned_alloc or operator new) from a libstdc++ macro, and a file
// that reads Asio's configuration first frees frames with operator delete that
// other files allocated with aligned_alloc.
#if defined(__GNUC__) && !defined(__clang__)
// With the frames right, g++ 12 under AddressSanitizer still reports Asio's
// class operator delete as a mismatch for the aligned_alloc it cannot see
// through; the allocator pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "ssh/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "ssh/transport_connection.h"
#include "ssh/transport_net.h"

namespace ostrel::ssh {

namespace {

// Makes an awaited Asio operation return its error code in a tuple instead of throwing, so that
// each step below can look at the deadline first and the error after it.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// The handle the caller owns; calls pass straight to the connection. The connection is shared, so
// dropping this handle need not destroy it, and the destructor therefore closes it explicitly.
class TcpTransport : public Transport {
 public:
  explicit TcpTransport(std::shared_ptr<TransportConnection> connection) : connection_(std::move(connection)) {}
  ~TcpTransport() override { connection_->close(); }

  asio::awaitable<std::pair<Bytes, Error>> read_message() override { return connection_->read_message(); }
  asio::awaitable<Error> write_message(std::span<const std::uint8_t> head,
                                       std::span<const std::uint8_t> body) override {
    return connection_->write_message(head, body);
  }
  void close() override { connection_->close(); }
  const asio::ip::tcp::endpoint& remote_endpoint() const override { return connection_->remote_endpoint(); }
  asio::any_io_executor get_executor() override { return connection_->get_executor(); }

 private:
  std::shared_ptr<TransportConnection> connection_;
};

// "host:port" or "[v6]:port".
bool split_address(const std::string& address, std::string& host, std::string& port) {
  // The last colon splits, since an IPv6 host holds colons itself: "[::1]:22" gives "[::1]" and
  // "22", and the brackets then come off to leave "::1". An empty port is refused, an empty host
  // is not.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

void set_int_option(asio::ip::tcp::socket& socket, int level, int name, int value) {
  // Failures only lose a tuning; the connection works without it.
  (void)::setsockopt(socket.native_handle(), level, name, &value, sizeof value);
}

void tune_socket(asio::ip::tcp::socket& socket, const ClientConfig& config) {
  std::error_code ec;
  // Turns Nagle's algorithm off, so a small packet does not wait for the acknowledgement of the
  // one before.
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  // Zero or less leaves out the keepalive settings below as well, not just the user timeout.
  if (config.tcp_user_timeout.count() <= 0) return;
  set_int_option(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(config.tcp_user_timeout.count()));
  set_int_option(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
  // An idle connection is probed after 15 s, then every 5 s. On Linux the user timeout set above,
  // not the probe count, then decides when unanswered probes end it.
  set_int_option(socket, IPPROTO_TCP, TCP_KEEPIDLE, 15);
  set_int_option(socket, IPPROTO_TCP, TCP_KEEPINTVL, 5);
  set_int_option(socket, IPPROTO_TCP, TCP_KEEPCNT, 3);
}

// What the deadline may cut short, shared with its timer's handler.
struct Attempt {
  explicit Attempt(asio::any_io_executor executor) : resolver(executor), socket(executor), timer(executor) {}
  asio::ip::tcp::resolver resolver;
  asio::ip::tcp::socket socket;
  asio::steady_timer timer;
  std::shared_ptr<TransportConnection> connection;
  // Set before anything is cancelled, so a resumed step can tell the deadline from an ordinary
  // failure.
  bool timed_out = false;
};

// Tries the resolved endpoints in order and stops at the first that connects; if none does, the
// last endpoint's error is returned.
asio::awaitable<Error> connect_tcp(Attempt& attempt, const std::string& address, const ClientConfig& config) {
  std::string host, port;
  if (!split_address(address, host, port)) co_return Error("dial tcp " + address + ": missing port in address");
  auto [rec, endpoints] = co_await attempt.resolver.async_resolve(host, port, use_tuple);
  // Comes before the check of rec: a cancelled lookup also completes with an error and would
  // otherwise be reported as a failed lookup.
  if (attempt.timed_out) co_return Error("dial tcp " + address + ": i/o timeout");
  if (rec) co_return Error("dial tcp: lookup " + host + ": " + error_text(rec));
  Error last = Error("dial tcp " + address + ": no address found");
  for (const auto& entry : endpoints) {
    const auto endpoint = entry.endpoint();
    std::error_code ec;
    // Drops the socket of a failed try. async_connect opens a closed socket for the endpoint's own
    // protocol, so an IPv4 address can follow an IPv6 one.
    attempt.socket.close(ec);
    auto [cec] = co_await attempt.socket.async_connect(endpoint, use_tuple);
    if (attempt.timed_out) co_return Error("dial tcp " + endpoint_text(endpoint) + ": i/o timeout");
    if (!cec) {
      tune_socket(attempt.socket, config);
      co_return Error();
    }
    last = Error("dial tcp " + endpoint_text(endpoint) + ": connect: " + error_text(cec));
  }
  co_return last;
}

}  // namespace

// Bad algorithm settings fail before any network use. One timer then covers lookup, connect and
// handshake, and the socket moves from the attempt into the connection between the last two.
asio::awaitable<std::pair<std::unique_ptr<Transport>, Error>> connect_transport(asio::any_io_executor executor,
                                                                                std::string address,
                                                                                ClientConfig config) {
  using Result = std::pair<std::unique_ptr<Transport>, Error>;
  auto [algorithms, aerr] = algorithm_preferences(config);
  if (aerr) co_return Result{nullptr, aerr};

  // Shared with the timer's handler, which may still run after this coroutine has returned.
  auto attempt = std::make_shared<Attempt>(executor);
  attempt->timer.expires_after(config.handshake_timeout);
  attempt->timer.async_wait([attempt](std::error_code ec) {
    if (ec) return;
    attempt->timed_out = true;
    attempt->resolver.cancel();
    std::error_code ignored;
    attempt->socket.close(ignored);
    // By the handshake the socket has moved into the connection, so closing attempt->socket no
    // longer reaches it.
    if (attempt->connection) attempt->connection->end(Error("ssh: handshake timed out"));
  });
  // Cancels the timer on every way out, early returns included.
  struct CancelTimer {
    Attempt& a;
    ~CancelTimer() { a.timer.cancel(); }
  } cancel_timer{*attempt};

  if (Error err = co_await connect_tcp(*attempt, address, config)) co_return Result{nullptr, err};

  std::error_code ec;
  // Read before the socket is moved away below.
  const asio::ip::tcp::endpoint remote = attempt->socket.remote_endpoint(ec);
  CoreSettings settings;
  settings.identification = config.identification;
  settings.user = config.user;
  settings.password = config.password;
  settings.algorithms = std::move(algorithms);
  settings.rekey_bytes = config.rekey_bytes;
  // The check sees the address as dialled and the one actually reached.
  settings.check_host_key = [callback = config.host_key_callback, address, remote](const PublicKey& key) {
    // Without a callback every host key is refused, so the handshake cannot pass unchecked.
    if (!callback) return Error("ssh: no host key check configured");
    return callback(address, remote, key);
  };
  auto connection = std::make_shared<TransportConnection>(std::move(attempt->socket), std::move(settings),
                                                          config.rekey_interval);
  attempt->connection = connection;

  Error err = co_await connection->handshake();
  // Cancelling a timer does not stop a handler already queued. With this pointer cleared, such a
  // late handler cannot end the established connection.
  attempt->connection.reset();
  // Replaces whatever error the cut-off handshake gave, and also turns a success that the deadline
  // overtook into a failure.
  if (attempt->timed_out) err = Error("ssh: handshake timed out");
  if (err) {
    connection->end(err);
    // rfind from position 0 tests for a prefix: "ssh: handshake timed out" stays as it is, other
    // errors get the wrapping.
    if (err.message().rfind("ssh: handshake", 0) != 0) err = err.wrap("ssh: handshake failed");
    co_return Result{nullptr, err};
  }
  connection->start_rekey_timer();
  co_return Result{std::make_unique<TcpTransport>(std::move(connection)), Error()};
}

}  // namespace ostrel::ssh
