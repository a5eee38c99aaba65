#include "metrics/http_server.h"

#include <algorithm>
#include <array>
#include <span>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "metrics/http_request.h"
#include "net/host_port.h"
#include "net/net_error.h"
#include "task/use_tuple.h"

namespace ostrel::metrics {

namespace {

using namespace asio::experimental::awaitable_operators;
using task::use_tuple;
constexpr std::chrono::milliseconds kAcceptRetryPause{100};
constexpr std::size_t kReadChunk = 2048;
// Accepts are paced, so a long queue would only make a prompt client wait
// behind a flood; a short one makes the flood's own connects wait instead.
constexpr int kListenBacklog = 64;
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

// Until the head is whole or the connection fails or is closed.
asio::awaitable<void> read_head(asio::ip::tcp::socket& socket, RequestParser& parser, std::span<char> buf) {
  while (parser.state() == RequestParser::State::Incomplete) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf.data(), buf.size()), use_tuple);
    if (ec) co_return;
    parser.feed(std::string_view(buf.data(), n));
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
  auto [target, split_err] = net::split_host_port(address);
  if (split_err) co_return Result{nullptr, split_err};
  asio::ip::tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(target.host, target.port, asio::ip::resolver_base::passive, use_tuple);
  if (resolve_ec) co_return Result{nullptr, Error("listen tcp: lookup " + target.host + ": " + net::describe(resolve_ec))};

  Error last("listen tcp " + address + ": no address found");
  for (const auto& entry : endpoints) {
    const auto endpoint = entry.endpoint();
    asio::ip::tcp::acceptor acceptor(executor);
    asio::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(kListenBacklog, ec);
    if (!ec) {
      auto server = std::make_shared<HttpServer>(std::move(acceptor), std::move(handler), limits);
      asio::co_spawn(executor, server->accept_loop(), asio::detached);
      co_return Result{server, Error()};
    }
    last = Error("listen tcp " + net::endpoint_text(endpoint) + ": " + net::describe(ec));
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

struct HttpServer::Connection {
  asio::ip::tcp::socket socket;
  PeerKey peer;
  std::uint64_t order;  // when it was accepted, among all connections
  // Its request is being answered: the one state in which it keeps its slot
  // when a newcomer needs one.
  bool answering = false;
};

HttpServer::PeerKey HttpServer::peer_key(const asio::ip::address& address) {
  if (address.is_v4()) return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
  auto bytes = address.to_v6().to_bytes();
  // One host is given a /64 to pick addresses from.
  if (!address.to_v6().is_v4_mapped()) std::fill(bytes.begin() + 8, bytes.end(), 0);
  return bytes;
}

bool HttpServer::admit(const PeerKey& peer) {
  std::size_t from_peer = 0;
  auto longest_waiting = connections_.end();
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if ((*it)->peer == peer) ++from_peer;
    if (!(*it)->answering && (longest_waiting == connections_.end() || (*it)->order < (*longest_waiting)->order)) {
      longest_waiting = it;
    }
  }
  if (from_peer >= limits_.max_per_peer) return false;
  if (connections_.size() < limits_.max_connections) return true;
  if (longest_waiting == connections_.end()) return false;
  // Its task sees the close and ends; the slot is free now.
  asio::error_code ignored;
  (*longest_waiting)->socket.close(ignored);
  connections_.erase(longest_waiting);
  return true;
}

void HttpServer::forget(const Connection& connection) {
  std::erase_if(connections_, [&](const auto& c) { return c.get() == &connection; });
}

asio::awaitable<void> HttpServer::accept_loop() {
  auto self = shared_from_this();
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)) /
                        std::max(limits_.accepts_per_second, 1u);
  while (acceptor_.is_open()) {
    next_accept_ = std::max(next_accept_, std::chrono::steady_clock::now() - interval * limits_.accept_burst);
    if (next_accept_ > std::chrono::steady_clock::now()) {
      retry_timer_.expires_at(next_accept_);
      co_await retry_timer_.async_wait(use_tuple);
      continue;  // the server may have closed meanwhile
    }
    next_accept_ += interval;
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
    if (ec) {
      // Out of descriptors or similar: the pending connection stays queued
      // in the kernel; try again shortly rather than spin on the loop.
      retry_timer_.expires_after(kAcceptRetryPause);
      co_await retry_timer_.async_wait(use_tuple);
      continue;
    }
    asio::error_code peer_ec;
    const auto remote = socket.remote_endpoint(peer_ec);
    const PeerKey peer = peer_ec ? PeerKey{} : peer_key(remote.address());
    if (peer_ec || !admit(peer)) {
      asio::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto connection = std::make_shared<Connection>(Connection{std::move(socket), peer, ++accepted_});
    connections_.push_back(connection);
    asio::co_spawn(acceptor_.get_executor(), serve(std::move(connection)), asio::detached);
  }
}

asio::awaitable<void> HttpServer::serve(std::shared_ptr<Connection> connection) {
  auto self = shared_from_this();
  asio::steady_timer deadline(connection->socket.get_executor(), limits_.connection_time);
  // Whichever ends first cancels the other: a client that is still sending,
  // or not reading our answer, when the time is up loses its connection.
  co_await (exchange(*connection) || deadline.async_wait(use_tuple));
  asio::error_code ignored;
  connection->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  connection->socket.close(ignored);
  forget(*connection);
}

asio::awaitable<void> HttpServer::exchange(Connection& connection) {
  auto& socket = connection.socket;
  RequestParser parser;
  std::array<char, kReadChunk> buf;
  {
    asio::steady_timer head_deadline(socket.get_executor(), limits_.head_time);
    co_await (read_head(socket, parser, buf) || head_deadline.async_wait(use_tuple));
  }
  // Closed, failed, made room for another or out of time before a whole
  // request: nobody to answer.
  if (parser.state() == RequestParser::State::Incomplete) co_return;

  connection.answering = true;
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
  connection.answering = false;
  if (write_ec) co_return;

  // Closing with unread bytes resets the connection, which can destroy our
  // answer before the client has read it. So finish sending, then drain what
  // the client still sends until it closes, within the same time limit (or
  // until a newcomer needs the slot more).
  asio::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  for (std::size_t drained = 0; drained < kMaxDrain;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) break;
    drained += n;
  }
}

}  // namespace ostrel::metrics
