// The scrape server on a real loopback socket, with a blocking client on the
// test's thread and the server's loop on a thread of its own.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/testing/run_to_end.h"
#include "metrics/http_server.h"

namespace ostrel::metrics {
namespace {

// A blocking loopback client whose reads give up after a generous while.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }
  void send(const std::string& bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything until the server closes (or resets) the connection.
  std::string read_to_end() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpLimits limits) {
    std::promise<std::pair<std::shared_ptr<HttpServer>, Error>> listened;
    auto handler = [this](std::string_view path) {
      ++calls_;
      return HttpResponse{path == "/here" ? 200 : 404, "text/plain", "body of " + std::string(path)};
    };
    asio::co_spawn(io_, HttpServer::listen(io_.get_executor(), "127.0.0.1:0", handler, limits),
                   [&](std::exception_ptr, std::pair<std::shared_ptr<HttpServer>, Error> result) {
                     listened.set_value(std::move(result));
                   });
    thread_ = std::thread([this] { io_.run(); });
    auto [server, err] = listened.get_future().get();
    ASSERT_FALSE(err) << err.message();
    server_ = server;
    port_ = server->local_endpoint().port();
  }
  void TearDown() override {
    if (server_) asio::post(io_, [server = server_] { server->close(); });
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }
  std::string exchange(const std::string& request) {
    Client c(port_);
    c.send(request);
    return c.read_to_end();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::shared_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> calls_{0};
};

TEST_F(HttpServerTest, AnswersEachRequestOnceAndCloses) {
  start({});
  struct Case {
    std::string request;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"GET /here?x HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\nCache-Control: no-store\r\n"
       "Connection: close\r\n\r\nbody of /here"},
      {"HEAD /here HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\nCache-Control: no-store\r\n"
       "Connection: close\r\n\r\n"},
      {"GET /elsewhere HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 18\r\nCache-Control: no-store\r\n"
       "Connection: close\r\n\r\nbody of /elsewhere"},
      {"POST /here HTTP/1.1\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 19\r\n"
       "Allow: GET, HEAD\r\nCache-Control: no-store\r\nConnection: close\r\n\r\nmethod not allowed\n"},
      {"\x16\x03\x01 garbage\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 12\r\n"
       "Cache-Control: no-store\r\nConnection: close\r\n\r\nBad Request\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(exchange(c.request), c.expected);
  }
  EXPECT_EQ(calls_, 3);  // never for the refused method or the garbage
}

TEST_F(HttpServerTest, OversizedHeadIsRefusedWithoutReadingItAll) {
  start({});
  const std::string response = exchange("GET / HTTP/1.1\r\nX: " + std::string(64 * 1024, 'a') + "\r\n\r\n");
  EXPECT_TRUE(response.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << response.substr(0, 80);
  EXPECT_EQ(calls_, 0);
}

TEST_F(HttpServerTest, SlowClientsAreCutOffAndExcessConnectionsClosedAtOnce) {
  start({.max_connections = 2, .connection_time = std::chrono::milliseconds(500)});
  Client slow1(port_), slow2(port_);
  slow1.send("GET /here HTTP/1.1\r\n");
  slow2.send("GE");
  // The third is over the cap: closed without an answer, while the two
  // slow ones still hold their slots.
  Client third(port_);
  ASSERT_TRUE(third.connected());
  third.send("GET /here HTTP/1.1\r\n\r\n");
  EXPECT_EQ(third.read_to_end(), "");
  // The slow ones lose their connections once their time is up...
  EXPECT_EQ(slow1.read_to_end(), "");
  EXPECT_EQ(slow2.read_to_end(), "");
  // ...and their slots serve again.
  EXPECT_TRUE(exchange("GET /here HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(calls_, 1);
}

TEST(HttpServerListen, BadAddressesFailWithAReason) {
  asio::io_context io;
  for (const char* address : {"127.0.0.1", "127.0.0.1:notaport", "256.1.1.1:80"}) {
    SCOPED_TRACE(address);
    auto [server, err] = testing::run_to_end(
        io, HttpServer::listen(io.get_executor(), address, [](std::string_view) { return HttpResponse{}; }));
    EXPECT_FALSE(server);
    EXPECT_TRUE(err);
  }
  // A port in use.
  asio::ip::tcp::acceptor holder(io, {asio::ip::address_v4::loopback(), 0});
  const std::string taken = "127.0.0.1:" + std::to_string(holder.local_endpoint().port());
  auto [server, err] = testing::run_to_end(
      io, HttpServer::listen(io.get_executor(), taken, [](std::string_view) { return HttpResponse{}; }));
  EXPECT_FALSE(server);
  EXPECT_NE(err.message().find("address already in use"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace ostrel::metrics
