// The forwarding side of the connection benchmark: dials the relay, asks it
// to listen on 127.0.0.1:0, and hands the listener to the agent's own
// forwarding manager, which joins every forwarded channel to a new TCP
// connection to DATA_SOURCE (what `ssh -N -R 0:DATA_SOURCE` does) and writes
// the agent's log records for each. Prints {"port":N} once listening.
//
// With --plain instead of the relay address it listens on 127.0.0.1:0 itself
// and joins plain TCP connections to DATA_SOURCE through the same proxy: the
// cost of the data path without SSH, which shows how much of a figure the
// machine's TCP stack takes.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "bridge-client/allowlist/allow_list_file.h"
#include "bridge-client/manager.h"
#include "bridge-client/process/process_dependencies.h"
#include "io/proxy/proxy.h"
#include "log/log.h"
#include "net/dial.h"
#include "net/tcp_stream.h"
#include "ssh/dial.h"

namespace {

using namespace ostrel;
using asio::awaitable;

Error accept_any_host_key(const std::string&, const asio::ip::tcp::endpoint&, const ssh::PublicKey&) { return Error(); }

awaitable<void> run(std::string server, std::string source, std::string user) {
  auto ex = co_await asio::this_coro::executor;
  ssh::ClientConfig config;
  config.user = user;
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
  // No allowlist file, as on most agents: the manager still looks for one at every dial.
  auto allow_list = std::make_shared<bridge::AllowListFile>(bridge::kDefaultAllowListFile);
  // The agent's own data source dial and observers, as the program makes them.
  auto agent = bridge::processDependencies(ex);
  auto manager = std::make_shared<bridge::bridgeConnManager>(ex, allow_list, agent.dialDataSource, agent.events);
  manager->NewConnHandler(listener, address, source);
  // Serves until the relay goes.
  (void)co_await client->wait();
  co_await manager->CloseAll();
}

awaitable<void> join_to_source(std::shared_ptr<task::Stream> accepted, const std::string& source) {
  auto ex = co_await asio::this_coro::executor;
  auto [socket, err] = co_await net::dial_tcp(ex, source, std::chrono::seconds(10), /*no_delay=*/true);
  if (err) {
    accepted->close();
    co_return;
  }
  asio::co_spawn(ex, proxy::Do(std::move(accepted), std::make_shared<net::TcpStream>(std::move(socket))),
                 asio::detached);
}

awaitable<void> run_plain(std::string source) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::cout << "{\"port\":" << acceptor.local_endpoint().port() << "}" << std::endl;
  for (;;) {
    auto [ec, accepted] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) break;
    accepted.set_option(asio::ip::tcp::no_delay(true));
    co_await join_to_source(std::make_shared<net::TcpStream>(std::move(accepted)), source);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string user = "token";
  if (argc == 5 && std::strcmp(argv[1], "--user") == 0) {
    user = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s [--user NAME] SERVER_HOST:PORT|--plain DATA_SOURCE_HOST:PORT\n", argv[0]);
    return 2;
  }
  // Records as the agent writes them (to standard error).
  log::standard().set_full_timestamp(true);
  log::standard().set_level(log::Level::Info);
  asio::io_context io(1);
  if (std::string(argv[1]) == "--plain") {
    asio::co_spawn(io, run_plain(argv[2]), asio::detached);
  } else {
    asio::co_spawn(io, run(argv[1], argv[2], user), asio::detached);
  }
  io.run();
  return 0;
}
