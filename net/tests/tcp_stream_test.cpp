#include "net/tcp_stream.h"

#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "net/net_error.h"
#include "net/testing/tcp_pair.h"
#include "task/testing/run_to_end.h"

namespace ostrel::net {
namespace {

using std::chrono::milliseconds;
using testing::run_to_end;
using testing::tcp_pair;

asio::awaitable<std::pair<std::string, Error>> read_to_end(task::Stream& stream) {
  std::string got;
  std::vector<std::uint8_t> buf(7);
  for (;;) {
    auto [n, err] = co_await stream.read_some(buf);
    if (err) {
      co_return std::pair{got, err};
    }
    got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

TEST(TcpStream, ReadsEverythingThenReportsEndOfStream) {
  asio::io_context io;
  auto [client, server] = tcp_pair(io);
  asio::write(server, asio::buffer(std::string("hello, data source")));
  server.shutdown(asio::socket_base::shutdown_send);
  TcpStream stream(std::move(client));
  auto [got, err] = run_to_end(io, read_to_end(stream));
  EXPECT_EQ(got, "hello, data source");
  EXPECT_TRUE(err.is_eof()) << err.message();
}

TEST(TcpStream, CloseEndsAWaitingReadAtOnceAndLaterOperationsFail) {
  asio::io_context io;
  auto [client, server] = tcp_pair(io);
  const std::string endpoints = endpoint_text(client.local_endpoint()) + "->" + endpoint_text(client.remote_endpoint());
  auto stream = std::make_shared<TcpStream>(std::move(client));
  Error read_err;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { read_err = (co_await read_to_end(*stream)).second; },
                 asio::detached);
  io.poll();
  stream->close();
  stream->close();
  io.run();
  io.restart();
  EXPECT_FALSE(read_err.is_eof());
  EXPECT_EQ(read_err.message(), "read tcp " + endpoints + ": use of closed network connection");

  const std::vector<std::uint8_t> data(10, 1);
  auto [n, write_err] = run_to_end(io, stream->write_all(data));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(write_err.message(), "write tcp " + endpoints + ": use of closed network connection");
}

TEST(TcpStream, PeerResetIsAFailureNotAnEnd) {
  asio::io_context io;
  auto [client, server] = tcp_pair(io);
  testing::reset(server);
  TcpStream stream(std::move(client));
  auto [got, err] = run_to_end(io, read_to_end(stream));
  EXPECT_FALSE(err.is_eof());
  EXPECT_NE(err.message().find("connection reset by peer"), std::string::npos) << err.message();
}

TEST(TcpStream, FailedWriteReportsTheBytesTakenBeforeIt) {
  asio::io_context io;
  auto [client, server] = tcp_pair(io);
  testing::reset(server);
  TcpStream stream(std::move(client));
  const std::vector<std::uint8_t> data(64 << 20, 0x5a);
  auto [n, err] = run_to_end(io, stream.write_all(data));
  EXPECT_TRUE(err);
  EXPECT_LT(n, data.size());
  EXPECT_EQ(err.message().rfind("write tcp ", 0), 0u) << err.message();
}

// Several pieces go out as one stream of bytes, whole and in order, however
// the socket splits them: once its buffer is full, writes end inside pieces.
TEST(TcpStream, GatheredWriteSendsEveryPieceInOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {"one piece", {1000}},
      {"odd sizes far past the socket's buffer", std::vector<std::size_t>(16, 262139)},
      {"empty pieces among them", {0, 5, 0, 100000, 0}},
      {"more pieces than one call gathers", std::vector<std::size_t>(40, 100003)},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    auto [client, server] = tcp_pair(io);
    std::vector<std::uint8_t> sent;
    std::vector<std::span<const std::uint8_t>> pieces;
    for (const std::size_t size : c.sizes) {
      for (std::size_t i = 0; i < size; ++i) sent.push_back(static_cast<std::uint8_t>((sent.size() * 7) % 251));
    }
    for (std::size_t at = 0; const std::size_t size : c.sizes) {
      pieces.push_back(std::span<const std::uint8_t>(sent).subspan(at, size));
      at += size;
    }
    std::vector<std::uint8_t> received;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      TcpStream peer(std::move(server));
      std::vector<std::uint8_t> buf(65536);
      while (received.size() < sent.size()) {
        auto [n, err] = co_await peer.read_some(buf);
        if (err) break;
        received.insert(received.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      }
    }, asio::detached);
    TcpStream stream(std::move(client));
    auto [n, err] = run_to_end(io, stream.write_all_gathered(pieces));
    io.run();
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    EXPECT_EQ(n, sent.size()) << c.name;
    EXPECT_TRUE(received == sent) << c.name << ": " << received.size() << " bytes arrived of " << sent.size();
  }
}

// Reads and writes that find the socket ready complete without the event
// loop, yet a copy between streams that are always ready must still let other
// tasks run: a task posted in the middle of a run of such calls gets its turn
// before the run ends.
TEST(TcpStream, CallsThatNeverWaitStillLetOtherTasksRun) {
  constexpr int kCalls = 100;
  enum class Call { Read, Write, GatheredWrite };
  for (const Call call : {Call::Read, Call::Write, Call::GatheredWrite}) {
    asio::io_context io;
    auto [client, server] = tcp_pair(io);
    asio::write(server, asio::buffer(std::vector<std::uint8_t>(64 * 1024, 7)));
    TcpStream stream(std::move(client));
    bool other_ran = false;
    int calls_before_other = -1;
    auto run = [&]() -> asio::awaitable<bool> {
      std::vector<std::uint8_t> buf(8);
      (void)co_await stream.read_some(buf);  // fills the buffer: later reads may go straight to the socket
      asio::post(io, [&] { other_ran = true; });
      for (int i = 0; i < kCalls; ++i) {
        if (other_ran && calls_before_other < 0) calls_before_other = i;
        const std::span<const std::uint8_t> pieces[] = {std::span(buf).first(3), std::span(buf).subspan(3)};
        std::pair<std::size_t, Error> done;
        switch (call) {
          case Call::Read: done = co_await stream.read_some(buf); break;
          case Call::Write: done = co_await stream.write_all(buf); break;
          case Call::GatheredWrite: done = co_await stream.write_all_gathered(pieces); break;
        }
        EXPECT_EQ(done.first, buf.size()) << done.second.message();
      }
      co_return true;
    };
    EXPECT_TRUE(run_to_end(io, run()));
    EXPECT_GE(calls_before_other, 0) << "calls of kind " << static_cast<int>(call) << " never let the posted task run";
  }
}

}  // namespace
}  // namespace ostrel::net
