// The forwarding side of the connection benchmark: dials the relay, asks it
// to listen on 127.0.0.1:0, and joins every forwarded channel to a new TCP
// connection to DATA_SOURCE (what `ssh -N -R 0:DATA_SOURCE` does) through the
// agent's own data path: common::dial_tcp and proxy::Do. Prints {"port":N}
// once listening.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "common/tcp_stream.h"
#include "io/proxy/proxy.h"
#include "ssh/client.h"

namespace {

using namespace ostrel;
using asio::awaitable;

Error accept_any_host_key(const std::string&, const asio::ip::tcp::endpoint&, const ssh::PublicKey&) { return Error(); }

awaitable<void> run(std::string server, std::string source) {
  auto ex = co_await asio::this_coro::executor;
  ssh::ClientConfig config;
  config.user = "token";
  config.password = "secret";
  config.host_key_callback = accept_any_host_key;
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
    // Dialled in the accept loop, as the agent does.
    auto [socket, derr] = co_await common::dial_tcp(ex, source, std::chrono::seconds(10), /*no_delay=*/true);
    if (derr) {
      channel->close();
      continue;
    }
    asio::co_spawn(ex, proxy::Do(std::move(channel), std::make_shared<common::TcpStream>(std::move(socket))),
                   asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SERVER_HOST:PORT DATA_SOURCE_HOST:PORT\n", argv[0]);
    return 2;
  }
  asio::io_context io(1);
  asio::co_spawn(io, run(argv[1], argv[2]), asio::detached);
  io.run();
  return 0;
}
