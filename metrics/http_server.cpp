#include "metrics/http_server.h"

#include <array>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/host_port.h"
#include "common/net_error.h"
#include "metrics/http_request.h"

namespace ostrel::metrics {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::chrono::milliseconds kAcceptRetryPause{100};
constexpr std::size_t kReadChunk = 2048;
// What a client may still send after our answer before we stop listening.
constexpr std::size_t kMaxDrain = 64 * 1024;

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

HttpResponse plain(int status, std::string body) { return HttpResponse{status, "text/plain; charset=utf-8", std::move(body)}; }

}  // namespace

std::string render_response(const HttpResponse& response, bool head_only) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " ";
  out += reason_phrase(response.status);
  out += "\r\nContent-Type: ";
  out += response.content_type;
  out += "\r\nContent-Length: " + std::to_string(response.body.size());
  if (response.status == 405) out += "\r\nAllow: GET, HEAD";
  out += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  if (!head_only) out += response.body;
  return out;
}

asio::awaitable<std::pair<std::shared_ptr<HttpServer>, Error>> HttpServer::listen(asio::any_io_executor executor,
                                                                                  std::string address,
                                                                                  HttpHandler handler,
                                                                                  HttpLimits limits) {
  using Result = std::pair<std::shared_ptr<HttpServer>, Error>;
  auto [target, split_err] = common::split_host_port(address);
  if (split_err) co_return Result{nullptr, split_err};
  asio::ip::tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(target.host, target.port, asio::ip::resolver_base::passive, use_tuple);
  if (resolve_ec) co_return Result{nullptr, Error("listen tcp: lookup " + target.host + ": " + common::describe(resolve_ec))};

  Error last("listen tcp " + address + ": no address found");
  for (const auto& entry : endpoints) {
    const auto endpoint = entry.endpoint();
    asio::ip::tcp::acceptor acceptor(executor);
    asio::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      auto server = std::make_shared<HttpServer>(std::move(acceptor), std::move(handler), limits);
      asio::co_spawn(executor, server->accept_loop(), asio::detached);
      co_return Result{server, Error()};
    }
    last = Error("listen tcp " + common::endpoint_text(endpoint) + ": " + common::describe(ec));
  }
  co_return Result{nullptr, last};
}

HttpServer::HttpServer(asio::ip::tcp::acceptor acceptor, HttpHandler handler, HttpLimits limits)
    : acceptor_(std::move(acceptor)),
      endpoint_(acceptor_.local_endpoint()),
      handler_(std::move(handler)),
      limits_(limits),
      retry_timer_(acceptor_.get_executor()) {}

void HttpServer::close() {
  asio::error_code ignored;
  acceptor_.close(ignored);
  retry_timer_.cancel();
}

asio::awaitable<void> HttpServer::accept_loop() {
  auto self = shared_from_this();
  while (acceptor_.is_open()) {
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
    if (ec) {
      // Out of descriptors or similar: the pending connection stays queued
      // in the kernel; try again shortly rather than spin on the loop.
      retry_timer_.expires_after(kAcceptRetryPause);
      co_await retry_timer_.async_wait(use_tuple);
      continue;
    }
    if (connections_ >= limits_.max_connections) {
      asio::error_code ignored;
      socket.close(ignored);
      continue;
    }
    ++connections_;
    asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> HttpServer::serve(asio::ip::tcp::socket socket) {
  auto self = shared_from_this();
  asio::steady_timer deadline(socket.get_executor(), limits_.connection_time);
  // Whichever ends first cancels the other: a client that is still sending,
  // or not reading our answer, when the time is up loses its connection.
  co_await (exchange(socket) || deadline.async_wait(use_tuple));
  asio::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  --connections_;
}

asio::awaitable<void> HttpServer::exchange(asio::ip::tcp::socket& socket) {
  RequestParser parser;
  std::array<char, kReadChunk> buf;
  while (parser.state() == RequestParser::State::Incomplete) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) co_return;  // closed or failed before a whole request: nobody to answer
    parser.feed(std::string_view(buf.data(), n));
  }

  HttpResponse response;
  bool head_only = false;
  if (parser.state() == RequestParser::State::Failed) {
    response = plain(parser.failure_status(), std::string(reason_phrase(parser.failure_status())) + "\n");
  } else if (parser.method() != "GET" && parser.method() != "HEAD") {
    response = plain(405, "method not allowed\n");
  } else {
    head_only = parser.method() == "HEAD";
    response = handler_(parser.path());
  }
  const std::string wire = render_response(response, head_only);
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(wire), use_tuple);
  if (write_ec) co_return;

  // Closing with unread bytes resets the connection, which can destroy our
  // answer before the client has read it. So finish sending, then drain what
  // the client still sends until it closes, within the same time limit.
  asio::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  for (std::size_t drained = 0; drained < kMaxDrain;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) break;
    drained += n;
  }
}

}  // namespace ostrel::metrics
