// Test helpers: connected loopback TCP sockets, made synchronously before a
// test starts its loop.
#pragma once

#include <sys/socket.h>

#include <utility>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/socket_base.hpp>

namespace ostrel::testing {

// {client end, server end} of one fresh loopback connection.
inline std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> tcp_pair(asio::io_context& io) {
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  return {std::move(client), std::move(server)};
}

// Closes the socket so that the peer sees a reset instead of an end of stream.
inline void reset(asio::ip::tcp::socket& socket) {
  socket.set_option(asio::socket_base::linger(true, 0));
  socket.close();
}

}  // namespace ostrel::testing
