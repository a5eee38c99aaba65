// The forwarding side of the connection benchmark: dials the relay, asks it
// to listen on 127.0.0.1:0, and joins every forwarded channel to a new TCP
// connection to DATA_SOURCE (what `ssh -N -R 0:DATA_SOURCE` does), copying
// both ways through 32 KiB buffers. Prints {"port":N} once listening.
#include <cstdio>
#include <iostream>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "ssh/client.h"

namespace {

using namespace ostrel;
using asio::awaitable;
using asio::ip::tcp;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

awaitable<void> channel_to_socket(std::shared_ptr<ssh::Channel> channel, std::shared_ptr<tcp::socket> socket) {
  std::vector<std::uint8_t> buf(32768);
  for (;;) {
    auto [n, err] = co_await channel->read_some(buf);
    if (err) break;
    auto [ec, w] = co_await asio::async_write(*socket, asio::buffer(buf.data(), n), kTuple);
    if (ec) break;
  }
  std::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_both, ignored);
  channel->close();
}

awaitable<void> socket_to_channel(std::shared_ptr<ssh::Channel> channel, std::shared_ptr<tcp::socket> socket) {
  std::vector<std::uint8_t> buf(32768);
  for (;;) {
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    auto [w, err] = co_await channel->write_all(std::span(buf).first(n));
    if (err) break;
  }
  std::error_code ignored;
  socket->close(ignored);
  channel->close();
}

awaitable<void> serve(std::shared_ptr<ssh::Channel> channel, tcp::endpoint source) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<tcp::socket>(ex);
  auto [ec] = co_await socket->async_connect(source, kTuple);
  if (ec) {
    channel->close();
    co_return;
  }
  socket->set_option(tcp::no_delay(true));
  asio::co_spawn(ex, channel_to_socket(channel, socket), asio::detached);
  asio::co_spawn(ex, socket_to_channel(channel, socket), asio::detached);
}

awaitable<void> run(std::string server, tcp::endpoint source) {
  auto ex = co_await asio::this_coro::executor;
  ssh::ClientConfig config;
  config.user = "token";
  config.password = "secret";
  config.host_key_callback = [](const std::string&, const tcp::endpoint&, const ssh::PublicKey&) { return Error(); };
  auto [client, err] = co_await ssh::dial(ex, server, config);
  if (err) {
    std::cerr << "dial: " << err.message() << std::endl;
    co_return;
  }
  auto [listener, lerr] = co_await client->listen("tcp", "127.0.0.1:0");
  if (lerr) {
    std::cerr << "listen: " << lerr.message() << std::endl;
    co_return;
  }
  const std::string address = listener->address();
  std::cout << "{\"port\":" << address.substr(address.rfind(':') + 1) << "}" << std::endl;
  for (;;) {
    auto [channel, aerr] = co_await listener->accept();
    if (aerr) break;
    asio::co_spawn(ex, serve(std::move(channel), source), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SERVER_HOST:PORT DATA_SOURCE_IP PORT\n", argv[0]);
    return 2;
  }
  asio::io_context io(1);
  const tcp::endpoint source(asio::ip::make_address(argv[2]), static_cast<unsigned short>(std::stoi(argv[3])));
  asio::co_spawn(io, run(argv[1], source), asio::detached);
  io.run();
  return 0;
}
