// The scrape server on a real loopback socket, with a blocking client on the
// test's thread and the server's loop on a thread of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "metrics/http_server.h"
#include "task/testing/run_to_end.h"

namespace ostrel::metrics {
namespace {

// A blocking loopback client, from 127.0.0.1 or another loopback address,
// whose reads give up after a generous while.
class Client {
 public:
  explicit Client(std::uint16_t port, const char* from = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void send(const std::string& bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything until the server closes (or resets) the connection; `closed`
  // tells that from our own read giving up.
  std::string read_to_end(bool* closed = nullptr) {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = n == 0 || errno == ECONNRESET;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Waits for the first byte of an answer, leaving it unread.
  bool answer_started() {
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) == 1;
  }
  // Whether the server has closed the connection by now, without waiting.
  bool closed_by_server() {
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  int fd_;
  bool connected_ = false;
};

class HttpServerTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kBigBody = 32 << 20;

  void start(HttpLimits limits) {
    std::promise<std::pair<std::shared_ptr<HttpServer>, Error>> listened;
    auto handler = [this](std::string_view path) {
      ++calls_;
      // Larger than loopback's socket buffers: a client that does not read
      // keeps the answer from being written.
      if (path == "/big") return HttpResponse{200, "text/plain", std::string(kBigBody, 'b')};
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

TEST_F(HttpServerTest, IdleConnectionsFromManyPeersNeverKeepRequestsOut) {
  start({});  // the agent's own limits
  // Eight peers each try to hold twice their share of idle connections, and
  // reopen every one the server closes.
  std::vector<std::string> peers;
  for (int i = 2; i < 10; ++i) peers.push_back("127.0.0." + std::to_string(i));
  std::vector<std::unique_ptr<Client>> idle;
  const auto squat = [&] {
    for (auto& c : idle) {
      if (c->closed_by_server()) c.reset();
    }
    std::erase(idle, nullptr);
    for (const auto& peer : peers) {
      for (int k = 0; k < 8; ++k) idle.push_back(std::make_unique<Client>(port_, peer.c_str()));
    }
    // Descriptors are bounded on our side too: the oldest give way.
    if (idle.size() > 256) idle.erase(idle.begin(), idle.end() - 256);
  };
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    squat();
    // A request sent as the connection opens, the way scrapers and probes do.
    Client scrape(port_);
    scrape.send("GET /here HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(scrape.read_to_end().starts_with("HTTP/1.1 200 OK\r\n"));
  }
  EXPECT_EQ(calls_, 6);
}

TEST_F(HttpServerTest, AConnectionOverItsPeersShareIsClosedAndPushesNoOneOut) {
  start({.max_connections = 16, .max_per_peer = 2});
  Client first(port_, "127.0.0.2"), second(port_, "127.0.0.2");
  first.send("GET /here HTTP/1.1\r\n");
  second.send("GET /here HTTP/1.1\r\n");
  Client third(port_, "127.0.0.2");
  ASSERT_TRUE(third.connected());
  third.send("GET /here HTTP/1.1\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(third.read_to_end(&closed), "");
  EXPECT_TRUE(closed);
  // Another peer has a share of its own.
  Client other(port_, "127.0.0.3");
  other.send("GET /here HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(other.read_to_end().starts_with("HTTP/1.1 200 OK\r\n"));
  // The two within the share kept their slots.
  first.send("\r\n");
  second.send("\r\n");
  EXPECT_TRUE(first.read_to_end().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(second.read_to_end().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(calls_, 3);
}

TEST_F(HttpServerTest, SlowHeadsAreCutOffEarlyAndAnswersInProgressKeepTheirSlots) {
  start({.max_connections = 2,
         .max_per_peer = 4,
         .head_time = std::chrono::milliseconds(200),
         .connection_time = std::chrono::seconds(120)});
  // Well inside the exchange's time and the client's patience, the server
  // gives up on a head that does not come.
  for (const char* partial : {"", "GE", "GET /here HTTP/1.1\r\nHost: a\r\n"}) {
    SCOPED_TRACE(partial);
    Client slow(port_);
    slow.send(partial);
    bool closed = false;
    EXPECT_EQ(slow.read_to_end(&closed), "");
    EXPECT_TRUE(closed);
  }
  // Two answers the clients do not read hold both slots; a third client
  // gets no slot, even with a whole request...
  Client big1(port_), big2(port_);
  big1.send("GET /big HTTP/1.1\r\n\r\n");
  big2.send("GET /big HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(big1.answer_started());
  ASSERT_TRUE(big2.answer_started());
  Client third(port_);
  third.send("GET /here HTTP/1.1\r\n\r\n");
  bool closed = false;
  EXPECT_EQ(third.read_to_end(&closed), "");
  EXPECT_TRUE(closed);
  // ...and the answers in progress arrive whole.
  for (Client* big : {&big1, &big2}) {
    const std::string answer = big->read_to_end();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(answer.find("\r\n\r\n") + 4 + kBigBody, answer.size());
  }
  EXPECT_EQ(calls_, 2);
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
