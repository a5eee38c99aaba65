// A small HTTP/1.1 server for monitoring scrapes, on the caller's event loop.
//
// Every connection answers one request and closes. Its cost is bounded: a
// fixed number of connections at once, a few of them per peer, a request head
// of at most kMaxRequestHead bytes and kMaxHeaderLines lines that must arrive
// within a few seconds, and a time limit for the whole exchange.
//
// Whoever can reach the port can open connections and send nothing, so slots
// held that way must not keep a monitoring system out: when every slot is
// taken, a new connection takes the slot of the one that has waited longest
// for its request (or has had its answer and only lingers). A scraper or a
// probe sends its request as it connects, so it is never the one waiting
// longest; only connections that are being answered keep their slots, and
// those end within the time limit. A connection over its peer's share is
// closed at once and takes no one's slot, so one address cannot even push
// the others out. A slow or hostile client can cost the endpoint's own slots
// and a few accepts, never the loop or the memory.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "base/error.h"

namespace ostrel::metrics {

struct HttpLimits {
  // A monitoring system holds one connection per scrape; a few of them and
  // an operator's curl fit with room to spare.
  std::size_t max_connections = 16;
  // Connections one peer holds at once: an IPv4 address, or an IPv6 /64 (one
  // host's share of addresses). A scraper, a probe and a curl beside them.
  std::size_t max_per_peer = 4;
  // A scraper's request head arrives right behind its connection; this
  // leaves room for a slow link and none for a squatter.
  std::chrono::milliseconds head_time{std::chrono::seconds(3)};
  // As long as a scraper's own default timeout.
  std::chrono::milliseconds connection_time{std::chrono::seconds(10)};
  // Accepting costs the loop's time whoever connects, and the relay work
  // runs on the same loop: a connection flood is accepted at this pace and
  // the rest waits in the kernel's short queue. Far above what scrapers and
  // probes need; far below what would show in the relay work.
  unsigned accepts_per_second = 200;
  unsigned accept_burst = 32;
};

struct HttpResponse {
  int status = 200;
  std::string_view content_type = "text/plain; charset=utf-8";
  std::string body;
};

// Answers GET and HEAD requests (HEAD gets the same head without the body);
// other methods are answered 405 without calling it. `path` has no query.
using HttpHandler = std::function<HttpResponse(std::string_view path)>;

class HttpServer : public std::enable_shared_from_this<HttpServer> {
 public:
  // Resolves "host:port" (no host: every address), binds and starts serving.
  static asio::awaitable<std::pair<std::shared_ptr<HttpServer>, Error>> listen(asio::any_io_executor executor,
                                                                              std::string address,
                                                                              HttpHandler handler,
                                                                              HttpLimits limits = {});
  HttpServer(asio::ip::tcp::acceptor acceptor, HttpHandler handler, HttpLimits limits);

  // Stops accepting; connections in progress end within the time limit.
  void close();
  asio::ip::tcp::endpoint local_endpoint() const { return endpoint_; }

 private:
  struct Connection;
  // Peers as the per-peer share counts them.
  using PeerKey = std::array<std::uint8_t, 16>;
  static PeerKey peer_key(const asio::ip::address& address);

  asio::awaitable<void> accept_loop();
  // Whether a new connection from `peer` may have a slot; may close another
  // connection to make room.
  bool admit(const PeerKey& peer);
  void forget(const Connection& connection);
  asio::awaitable<void> serve(std::shared_ptr<Connection> connection);
  asio::awaitable<void> exchange(Connection& connection);

  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint endpoint_;
  HttpHandler handler_;
  HttpLimits limits_;
  // At most max_connections; scanned whole, which at this size is cheaper
  // than any index.
  std::vector<std::shared_ptr<Connection>> connections_;
  std::uint64_t accepted_ = 0;
  // The pacing of accepts: no accept before this time. It runs at most
  // accept_burst intervals behind the clock, which is the burst allowed.
  std::chrono::steady_clock::time_point next_accept_{};
  // Paces accepts, and accept retries when descriptors run out.
  asio::steady_timer retry_timer_;
};

// The response head and body as they go on the wire; for HEAD, no body.
std::string render_response(const HttpResponse& response, bool head_only);

}  // namespace ostrel::metrics
