// connect_transport: the TCP connection (net/dial.h, or the configured
// dialer), socket options, and the handshake, all under one deadline.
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
#include "ssh/transport/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "net/dial.h"
#include "ssh/transport/transport_session.h"

namespace ostrel::ssh {

namespace {

class TcpTransport : public Transport {
 public:
  explicit TcpTransport(std::shared_ptr<TransportSession> session) : session_(std::move(session)) {}
  ~TcpTransport() override { session_->close(); }

  asio::awaitable<std::pair<std::span<const std::uint8_t>, Error>> read_message() override {
    return session_->read_message();
  }
  asio::awaitable<Error> write_message(std::span<const std::uint8_t> head,
                                       std::span<const std::uint8_t> body) override {
    return session_->write_message(head, body);
  }
  std::size_t unsent_bytes() const override { return session_->unsent(); }
  void close() override { session_->close(); }
  void fail(Error cause) override { session_->fail(std::move(cause)); }
  const asio::ip::tcp::endpoint& remote_endpoint() const override { return session_->remote_endpoint(); }
  asio::any_io_executor get_executor() override { return session_->get_executor(); }

 private:
  std::shared_ptr<TransportSession> session_;
};

void set_int_option(asio::ip::tcp::socket& socket, int level, int name, int value) {
  // Failures only lose a tuning; the connection works without it.
  (void)::setsockopt(socket.native_handle(), level, name, &value, sizeof value);
}

void tune_socket(asio::ip::tcp::socket& socket, const ClientConfig& config) {
  std::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (config.tcp_user_timeout.count() <= 0) return;
  set_int_option(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(config.tcp_user_timeout.count()));
  set_int_option(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
  set_int_option(socket, IPPROTO_TCP, TCP_KEEPIDLE, 15);
  set_int_option(socket, IPPROTO_TCP, TCP_KEEPINTVL, 5);
  set_int_option(socket, IPPROTO_TCP, TCP_KEEPCNT, 3);
}

asio::awaitable<std::pair<asio::ip::tcp::socket, Error>> open_tcp(asio::any_io_executor executor,
                                                                  const std::string& address,
                                                                  const ClientConfig& config) {
  if (config.tcp_dial) co_return co_await config.tcp_dial(executor, address, config.handshake_timeout);
  net::DialOptions options{config.handshake_timeout, /*no_delay=*/true, {}, {}};
  co_return co_await net::dial_tcp(executor, address, std::move(options));
}

}  // namespace

asio::awaitable<std::pair<std::unique_ptr<Transport>, Error>> connect_transport(asio::any_io_executor executor,
                                                                                std::string address,
                                                                                ClientConfig config) {
  using Result = std::pair<std::unique_ptr<Transport>, Error>;
  auto [algorithms, aerr] = algorithm_preferences(config);
  if (aerr) co_return Result{nullptr, aerr};

  const TimePoint deadline = Clock::now() + config.handshake_timeout;
  auto dialled = co_await open_tcp(executor, address, config);
  if (dialled.second) co_return Result{nullptr, dialled.second};
  asio::ip::tcp::socket socket = std::move(dialled.first);
  tune_socket(socket, config);

  std::error_code ec;
  const asio::ip::tcp::endpoint remote = socket.remote_endpoint(ec);
  CoreSettings settings;
  settings.identification = config.identification;
  settings.user = config.user;
  settings.password = config.password;
  settings.algorithms = std::move(algorithms);
  settings.rekey_bytes = config.rekey_bytes;
  // The check sees the address as dialled and the one actually reached.
  settings.check_host_key = [callback = config.host_key_callback, address, remote](const PublicKey& key) {
    if (!callback) return Error("ssh: no host key check configured");
    return callback(address, remote, key);
  };
  auto session = std::make_shared<TransportSession>(std::move(socket), std::move(settings), config.rekey_interval);
  // The session's timer holds the rest of the attempt to the deadline.
  Error err = co_await session->handshake(deadline);
  if (err) {
    session->end(err);
    if (err.message().rfind("ssh: handshake", 0) != 0) err = err.wrap("ssh: handshake failed");
    co_return Result{nullptr, err};
  }
  session->start_timed_rekey();
  co_return Result{std::make_unique<TcpTransport>(std::move(session)), Error()};
}

}  // namespace ostrel::ssh
