// A small HTTP/1.1 server for monitoring scrapes, on the caller's event loop.
//
// Every connection answers one request and closes. Its cost is bounded: a
// fixed number of connections at once (more are closed as soon as they are
// accepted), a request head of at most kMaxRequestHead bytes and
// kMaxHeaderLines lines, and a time limit for the whole exchange, after which
// the connection is closed whatever it is doing. So a slow or hostile
// client can take the endpoint's own slots, never the loop or the memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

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
  // As long as a scraper's own default timeout.
  std::chrono::milliseconds connection_time{std::chrono::seconds(10)};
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
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(asio::ip::tcp::socket socket);
  asio::awaitable<void> exchange(asio::ip::tcp::socket& socket);

  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint endpoint_;
  HttpHandler handler_;
  HttpLimits limits_;
  std::size_t connections_ = 0;
  // Paces accept retries when descriptors run out, instead of spinning.
  asio::steady_timer retry_timer_;
};

// The response head and body as they go on the wire; for HEAD, no body.
std::string render_response(const HttpResponse& response, bool head_only);

}  // namespace ostrel::metrics
