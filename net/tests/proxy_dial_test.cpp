#include "net/proxy_dial.h"

#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "task/testing/run_to_end.h"
#include "task/use_tuple.h"

namespace ostrel::net {
namespace {

using std::chrono::milliseconds;
using testing::run_to_end;
using task::use_tuple;

// A proxy that expects exact bytes and answers with canned ones, step by
// step, then keeps the connection open until the test ends.
struct Exchange {
  std::string expect;
  std::string reply;
};

class ScriptedProxy {
 public:
  ScriptedProxy(asio::io_context& io, std::vector<Exchange> script, bool hang_up = false)
      : acceptor_(io, {asio::ip::address_v4::loopback(), 0}), peer_(io), script_(std::move(script)), hang_up_(hang_up) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  std::string url(const std::string& scheme, const std::string& userinfo = "") const {
    return scheme + "://" + userinfo + "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::string mismatch;

 private:
  asio::awaitable<void> serve() {
    auto [ec] = co_await acceptor_.async_accept(peer_, use_tuple);
    if (ec) co_return;
    for (const auto& step : script_) {
      std::string got(step.expect.size(), '\0');
      auto [rec, n] = co_await asio::async_read(peer_, asio::buffer(got), use_tuple);
      if (got != step.expect) {
        mismatch = "expected " + step.expect + ", got " + got.substr(0, n);
        co_return;
      }
      if (!step.reply.empty()) (void)co_await asio::async_write(peer_, asio::buffer(step.reply), use_tuple);
    }
    if (hang_up_) peer_.close();
  }

  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket peer_;
  std::vector<Exchange> script_;
  bool hang_up_;
};

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

struct Tunnel {
  std::string error;
  std::string first_bytes;  // what the target's side sent behind the handshake
};

Tunnel open_tunnel(asio::io_context& io, const std::string& url, const std::string& target, std::size_t expect_bytes,
                   milliseconds limit = milliseconds(3000)) {
  auto [proxy, err] = parse_proxy_url(url);
  EXPECT_FALSE(err) << err.message();
  auto [socket, dial_err] = run_to_end(io, dial_through_proxy(io.get_executor(), proxy, target, limit));
  Tunnel out{dial_err.message(), ""};
  if (!dial_err && expect_bytes) {
    out.first_bytes.resize(expect_bytes);
    asio::read(socket, asio::buffer(out.first_bytes));
  }
  return out;
}

TEST(ProxyDial, HttpConnectLeavesTheTargetsBytesOnTheSocket) {
  asio::io_context io;
  // The relay's identification line arrives in the same segment as the reply.
  ScriptedProxy proxy(io, {{"CONNECT relay.example:22 HTTP/1.1\r\nHost: relay.example:22\r\n"
                            "Proxy-Authorization: Basic dTpw\r\n\r\n",
                            "HTTP/1.1 200 Connection established\r\n\r\nSSH-2.0-relay\r\n"}});
  auto tunnel = open_tunnel(io, proxy.url("http", "u:p@"), "relay.example:22", 15);
  EXPECT_EQ(proxy.mismatch, "");
  EXPECT_EQ(tunnel.error, "");
  EXPECT_EQ(tunnel.first_bytes, "SSH-2.0-relay\r\n");
}

TEST(ProxyDial, Socks5WithPasswordAndANameForTheProxyToResolve) {
  asio::io_context io;
  ScriptedProxy proxy(io, {{bytes({5, 2, 0, 2}), bytes({5, 2})},
                           {bytes({1, 3, 'b', 'o', 'b', 2, 'p', 'w'}), bytes({1, 0})},
                           {bytes({5, 1, 0, 3, 5, 'r', 'e', 'l', 'a', 'y', 0, 22}),
                            // bound address given as a name, then the target's first bytes
                            bytes({5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0x12, 0x34}) + "SSH-2.0-x\r\n"}});
  auto tunnel = open_tunnel(io, proxy.url("socks5h", "bob:pw@"), "relay:22", 11);
  EXPECT_EQ(proxy.mismatch, "");
  EXPECT_EQ(tunnel.error, "");
  EXPECT_EQ(tunnel.first_bytes, "SSH-2.0-x\r\n");
}

TEST(ProxyDial, Socks5ResolvesTheTargetLocally) {
  asio::io_context io;
  ScriptedProxy proxy(io, {{bytes({5, 1, 0}), bytes({5, 0})},
                           {bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 22}), bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + "x"}});
  auto tunnel = open_tunnel(io, proxy.url("socks5"), "127.0.0.1:22", 1);
  EXPECT_EQ(proxy.mismatch, "");
  EXPECT_EQ(tunnel.error, "");
  EXPECT_EQ(tunnel.first_bytes, "x");
}

TEST(ProxyDial, FailuresGiveOneClearReason) {
  asio::io_context io;
  std::string closed;
  {
    asio::ip::tcp::acceptor gone(io, {asio::ip::address_v4::loopback(), 0});
    closed = "http://127.0.0.1:" + std::to_string(gone.local_endpoint().port());
  }
  EXPECT_EQ(open_tunnel(io, closed, "relay:22", 0).error,
            "proxy: dial tcp " + closed.substr(7) + ": connect: connection refused");

  const std::string connect = "CONNECT relay:22 HTTP/1.1\r\nHost: relay:22\r\n\r\n";
  struct Case {
    std::string scheme;
    std::vector<Exchange> script;
    std::string error;
    bool hang_up = false;
  };
  const std::vector<Case> cases = {
      {"http", {{connect, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}}, "proxy refused CONNECT: 403 Forbidden"},
      {"http", {{connect, "HTTP/1.1 200 OK\r\n"}}, "proxy closed the connection during the handshake", true},
      {"http", {{connect, std::string(maxProxyReplyHead, 'x')}},
       "proxy reply to CONNECT longer than 16384 bytes"},
      {"socks5h", {{bytes({5, 1, 0}), bytes({5, 0})}, {bytes({5, 1, 0, 3, 5, 'r', 'e', 'l', 'a', 'y', 0, 22}),
                                                      bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0})}},
       "SOCKS5: host unreachable"},
  };
  for (const auto& c : cases) {
    ScriptedProxy proxy(io, c.script, c.hang_up);
    EXPECT_EQ(open_tunnel(io, proxy.url(c.scheme), "relay:22", 0, milliseconds(1500)).error, c.error) << c.scheme;
  }
}

// Replies as proxies send them: lines ended by a bare LF are read as soon as
// they are complete, and interim (1xx) replies are passed over to the final
// one, whose verdict counts. Behind a tunnel's reply come the relay's bytes.
TEST(ProxyDial, BareLineFeedsAndInterimReplies) {
  asio::io_context io;
  const std::string connect = "CONNECT relay:22 HTTP/1.1\r\nHost: relay:22\r\n\r\n";
  struct Case {
    std::string reply;
    std::string error;
    std::string first_bytes;  // for a tunnel
  };
  const std::string continue_head = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string endless;
  while (endless.size() <= maxProxyReplyHead) endless += continue_head;
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 Connection established\n\nSSH-2.0-relay\r\n", "", "SSH-2.0-relay\r\n"},
      {"HTTP/1.1 200 OK\nProxy-agent: x\r\n\nSSH-2.0-relay\r\n", "", "SSH-2.0-relay\r\n"},
      {"HTTP/1.1 403 Forbidden\nVia: x\n\n", "proxy refused CONNECT: 403 Forbidden", ""},
      {continue_head + "HTTP/1.1 200 Connection established\r\n\r\nSSH-2.0-relay\r\n", "", "SSH-2.0-relay\r\n"},
      {"HTTP/1.1 102 Processing\n\n" + continue_head + "HTTP/1.1 200 OK\n\nSSH-2.0-relay\r\n", "",
       "SSH-2.0-relay\r\n"},
      {continue_head + "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "proxy authentication required: 407 Proxy Authentication Required (give user and password in the proxy URL)",
       ""},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n", "proxy refused CONNECT: 101 Switching Protocols", ""},
      {endless, "proxy reply to CONNECT longer than 16384 bytes", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 60));
    ScriptedProxy proxy(io, {{connect, c.reply}});
    // The limit is far beyond any test run: a reply not read as complete
    // would show as a timeout in the error.
    auto tunnel = open_tunnel(io, proxy.url("http"), "relay:22", c.first_bytes.size(), milliseconds(10000));
    EXPECT_EQ(proxy.mismatch, "");
    EXPECT_EQ(tunnel.error, c.error);
    EXPECT_EQ(tunnel.first_bytes, c.first_bytes);
  }
}

// A relay address that would inject header lines is refused before the proxy
// is even connected to; nothing reaches it.
TEST(ProxyDial, ARelayAddressWithALineBreakNeverReachesTheProxy) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  for (const std::string target : {"relay:22\r\nX-Injected: 1", "relay\n:22", "relay:22\r"}) {
    SCOPED_TRACE(target);
    auto tunnel = open_tunnel(io, url, target, 0, milliseconds(500));
    EXPECT_TRUE(tunnel.error.ends_with(": control character or space in address")) << tunnel.error;
    listener.non_blocking(true);
    asio::error_code ec;
    auto peer = listener.accept(ec);
    EXPECT_EQ(ec, asio::error::would_block) << "the agent connected to the proxy";
  }
}

TEST(ProxyDial, AProxyThatNeverAnswersEndsWithTheLimit) {
  asio::io_context io;
  ScriptedProxy silent(io, {{"CONNECT", ""}});
  const auto start = std::chrono::steady_clock::now();
  auto tunnel = open_tunnel(io, silent.url("http"), "relay:22", 0, milliseconds(300));
  EXPECT_EQ(tunnel.error, "proxy " + silent.url("http").substr(7) + ": handshake timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace ostrel::net
