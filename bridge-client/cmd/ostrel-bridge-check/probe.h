// The checker's two network steps, each bounded in time: open a TCP
// connection, then read once. Failures come back as the text to show.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace ostrel::check {

// Connects to "host:port" (an IPv6 host in brackets), trying every address the
// host resolves to; `limit` covers name resolution and connecting. On failure
// the text reads like "dial tcp 127.0.0.1:1: connect: connection refused" or
// "dial tcp 10.1.2.3:5432: i/o timeout".
struct Dialled {
  asio::ip::tcp::socket socket;
  std::string error;  // empty once connected
  // Kept from the connect itself: a peer that resets at once leaves the socket
  // unable to name it later.
  asio::ip::tcp::endpoint peer;
};
Dialled dial(asio::io_context& io, const std::string& address, std::chrono::seconds limit);

// One read of up to buf.size() bytes that have arrived within `limit`. On
// failure the text is "EOF" when the peer closed before sending, and ends
// with "i/o timeout" when nothing arrived in time.
std::pair<std::size_t, std::string> read_once(asio::io_context& io, asio::ip::tcp::socket& socket,
                                              const asio::ip::tcp::endpoint& peer, std::span<char> buf,
                                              std::chrono::seconds limit);

}  // namespace ostrel::check
