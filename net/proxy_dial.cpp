/*
 * Connects to a proxy, then has it open a tunnel by an HTTP CONNECT or a SOCKS5 exchange. The
 * messages are built and judged by the functions of proxy_protocol; the code here moves the bytes
 * and keeps the order of steps. Each step yields an Error, and the first one set ends the
 * handshake. The handshake races a timer set to a deadline fixed on entry, so time spent dialling
 * shortens what is left for it. On failure the caller gets an unopened socket beside the error.
 */
#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 reports Asio's coroutine-frame operator delete as a mismatch for the
// aligned allocation it cannot see through; the pairing is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "net/proxy_dial.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "net/dial.h"
#include "net/host_port.h"
#include "net/net_error.h"
#include "task/use_tuple.h"

namespace ostrel::net {

namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Socket = asio::ip::tcp::socket;

using task::use_tuple;

// async_write finishes when the whole span is written or an error occurs. The span owns nothing,
// so the caller's buffer must live until the await returns.
asio::awaitable<Error> send(Socket& socket, std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  if (ec) co_return Error("proxy: write: " + describe(ec));
  co_return Error{};
}

// Succeeds only with the span completely filled; an end of stream after part of it is still
// reported as a closed connection.
asio::awaitable<Error> receive(Socket& socket, std::span<std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  if (ec == asio::error::eof) co_return Error("proxy closed the connection during the handshake");
  if (ec) co_return Error("proxy: read: " + describe(ec));
  co_return Error{};
}

// Reads the reply a byte at a time, so that not one byte of what the target
// sends behind it is taken from the socket. Interim (1xx) replies are passed
// over; the bound on the head covers them too, so they cannot go on forever.
asio::awaitable<Error> http_handshake(Socket& socket, const ProxyUrl& proxy, const std::string& target) {
  const std::string request = http_connect_request(target, proxy);
  if (Error err = co_await send(socket, {reinterpret_cast<const std::uint8_t*>(request.data()), request.size()})) {
    co_return err;
  }
  std::string head;
  // Counts across replies and is not reset with the head, which is what bounds a run of interim
  // replies.
  std::size_t taken = 0;
  do {
    head.clear();
    while (!http_head_complete(head)) {
      // Tested before each read, so no more than the limit is ever taken; a head that completes on
      // exactly the last allowed byte is accepted.
      if (taken >= maxProxyReplyHead) {
        co_return Error("proxy reply to CONNECT longer than " + std::to_string(maxProxyReplyHead) + " bytes");
      }
      std::uint8_t byte = 0;
      if (Error err = co_await receive(socket, {&byte, 1})) co_return err;
      head.push_back(static_cast<char>(byte));
      ++taken;
    }
  } while (http_interim_reply(head));
  co_return http_connect_outcome(head, proxy.has_credentials);
}

asio::awaitable<Error> socks5_handshake(Socket& socket, const ProxyUrl& proxy, const HostPort& target,
                                        Clock::time_point deadline) {
  // stoul throws on text that is not a number. dial_through_proxy has already checked for digits
  // and the 65535 limit, which also makes the narrowing cast further down lossless.
  const auto port = std::stoul(target.port);
  std::string host = target.host;
  if (proxy.scheme == ProxyScheme::Socks5) {
    // The proxy is given an address: the name is resolved here.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A host that is already an address comes straight back without a lookup. Of several addresses
    // only the first is used; the proxy is not asked again with the others.
    auto resolved = co_await resolve_tcp(socket.get_executor(), target.host, target.port, left);
    if (resolved.second) co_return resolved.second;
    if (resolved.first.empty()) co_return unreachable("dial tcp " + target.host + ": no addresses");
    host = resolved.first.front().address().to_string();
  }

  const auto greeting = socks5_greeting(proxy.has_credentials);
  if (Error err = co_await send(socket, greeting)) co_return err;
  std::array<std::uint8_t, 2> choice{};
  if (Error err = co_await receive(socket, choice)) co_return err;
  bool use_password = false;
  if (Error err = socks5_method_outcome(choice, proxy.has_credentials, use_password)) co_return err;
  // The proxy may choose no authentication even when a password was offered; the login is then
  // skipped.
  if (use_password) {
    auto login = socks5_password_request(proxy.user, proxy.password);
    if (login.second) co_return login.second;
    if (Error err = co_await send(socket, login.first)) co_return err;
    std::array<std::uint8_t, 2> verdict{};
    if (Error err = co_await receive(socket, verdict)) co_return err;
    if (Error err = socks5_password_outcome(verdict)) co_return err;
  }

  auto request = socks5_connect_request(host, static_cast<std::uint16_t>(port));
  if (request.second) co_return request.second;
  if (Error err = co_await send(socket, request.first)) co_return err;
  // Version, reply code, a reserved byte and the address type: enough to tell how much more
  // follows.
  std::array<std::uint8_t, 4> head{};
  if (Error err = co_await receive(socket, head)) co_return err;
  auto rest = socks5_reply_rest(head);
  if (rest.second) co_return rest.second;
  // The bound address is of no use to us, but it must leave the socket.
  std::array<std::uint8_t, 255 + 2> bound{};
  std::size_t length = rest.first;
  // A length of 1 stands for a domain name, whose size is in the next byte. If that byte is 9,
  // then 9 + 2 = 11 bytes follow, the name and the port. The array holds the largest case, 255 +
  // 2.
  if (length == 1) {
    if (Error err = co_await receive(socket, std::span<std::uint8_t>(bound.data(), 1))) co_return err;
    length = std::size_t{bound[0]} + 2;
  }
  // Reads exactly the rest of the reply: fewer bytes would leave some to be mistaken for the
  // target's data, more would swallow the start of it.
  co_return co_await receive(socket, std::span<std::uint8_t>(bound.data(), length));
}

}  // namespace

asio::awaitable<std::pair<Socket, Error>> dial_through_proxy(asio::any_io_executor executor, ProxyUrl proxy,
                                                             std::string target, std::chrono::milliseconds limit) {
  using Result = std::pair<Socket, Error>;
  const auto deadline = Clock::now() + limit;
  // Comes before anything is sent, because the target is copied into the CONNECT request, where a
  // line break would start a new header line.
  if (Error err = check_proxy_target(target)) co_return Result{Socket(executor), err};
  auto split = split_host_port(target);
  if (split.second) {
    co_return Result{Socket(executor), unreachable("dial tcp " + target + ": " + split.second.message())};
  }
  const HostPort where = std::move(split.first);
  // The order of the tests keeps stoul from throwing: by then the port is 1 to 5 digits, and 99999
  // is refused by value. SOCKS5 carries the port as a number, so a service name cannot be used; an
  // HTTP proxy gets the target as text.
  if (proxy.scheme != ProxyScheme::Http &&
      (where.port.empty() || where.port.size() > 5 || where.port.find_first_not_of("0123456789") != std::string::npos ||
       std::stoul(where.port) > 65535)) {
    co_return Result{Socket(executor), Error("SOCKS5: the port of " + target + " must be a number up to 65535")};
  }

  DialOptions options{limit, /*no_delay=*/true, {}, {}};
  auto dialled = co_await dial_tcp(executor, proxy.address(), std::move(options));
  if (dialled.second) co_return Result{Socket(executor), Error("proxy: " + dialled.second.message())};
  Socket socket = std::move(dialled.first);

  asio::steady_timer timer(executor, deadline);
  // An awaitable does not start until it is awaited, so nothing is sent before the race below. The
  // handshake holds references to the socket, proxy and target, which live in this coroutine's
  // frame.
  auto handshake = proxy.scheme == ProxyScheme::Http ? http_handshake(socket, proxy, target)
                                                     : socks5_handshake(socket, proxy, where, deadline);
  // A handshake that returns an Error still counts as finished and wins. The loser is cancelled
  // and has ended before this resumes, so the socket is free to be closed or moved.
  auto outcome = co_await (std::move(handshake) || timer.async_wait(use_tuple));
  Error err;
  if (outcome.index() == 0) {
    err = std::get<0>(std::move(outcome));
  } else {
    // The timer wait ends without an error only when the time ran out; an error means the wait
    // itself was cancelled.
    const bool timed_out = !std::get<0>(std::get<1>(outcome));
    err = Error("proxy " + proxy.address() + ": " + (timed_out ? "handshake timed out" : "operation was canceled"));
  }
  if (err) {
    asio::error_code ignored;
    socket.close(ignored);
    co_return Result{Socket(executor), err};
  }
  co_return Result{std::move(socket), Error{}};
}

}  // namespace ostrel::net
