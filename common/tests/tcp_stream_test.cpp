/*
 * Runs TcpStream over a connected pair of sockets, with the test holding the peer's end directly.
 * The peer sends, shuts down or resets, and the tests check what reads and writes then report. The
 * last test checks that a run of calls which find the socket ready still gives way to other tasks.
 */
#include "common/tcp_stream.h"

#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "common/net_error.h"
#include "common/testing/run_to_end.h"
#include "common/testing/tcp_pair.h"

namespace ostrel::common {
namespace {

using std::chrono::milliseconds;
using testing::run_to_end;
using testing::tcp_pair;

// Collects data until the first error and returns both. The end of the stream arrives as an error
// too, so callers tell it apart with is_eof().
asio::awaitable<std::pair<std::string, Error>> read_to_end(Stream& stream) {
  std::string got;
  // Shorter than the text sent in the first test, so that takes several reads: its 18 bytes can
  // come as 7, 7 and 4.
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
  // Ends only the sending direction, so the reader gets the queued bytes first and the end after
  // them.
  server.shutdown(asio::socket_base::shutdown_send);
  TcpStream stream(std::move(client));
  auto [got, err] = run_to_end(io, read_to_end(stream));
  EXPECT_EQ(got, "hello, data source");
  EXPECT_TRUE(err.is_eof()) << err.message();
}

TEST(TcpStream, CloseEndsAWaitingReadAtOnceAndLaterOperationsFail) {
  asio::io_context io;
  auto [client, server] = tcp_pair(io);
  // Taken before the move below, which leaves client without a connection to ask.
  const std::string endpoints = endpoint_text(client.local_endpoint()) + "->" + endpoint_text(client.remote_endpoint());
  auto stream = std::make_shared<TcpStream>(std::move(client));
  Error read_err;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { read_err = (co_await read_to_end(*stream)).second; },
                 asio::detached);
  // Runs the task up to its wait for data that never comes, so close() finds a read in progress.
  io.poll();
  stream->close();
  stream->close();
  io.run();
  // A context that ran out of work stays stopped until it is restarted, and the write below needs
  // it again.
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
  // 64 MiB, far more than socket buffers usually hold, so the write cannot finish before the reset
  // shows.
  const std::vector<std::uint8_t> data(64 << 20, 0x5a);
  auto [n, err] = run_to_end(io, stream.write_all(data));
  EXPECT_TRUE(err);
  EXPECT_LT(n, data.size());
  EXPECT_EQ(err.message().rfind("write tcp ", 0), 0u) << err.message();
}

// Reads and writes that find the socket ready complete without the event
// loop, yet a copy between streams that are always ready must still let other
// tasks run: a task posted in the middle of a run of such calls gets its turn
// before the run ends.
TEST(TcpStream, CallsThatNeverWaitStillLetOtherTasksRun) {
  // Has to exceed kMaxImmediate, or the run could end before a call goes through the event loop.
  constexpr int kCalls = 100;
  for (const bool reading : {true, false}) {
    asio::io_context io;
    auto [client, server] = tcp_pair(io);
    // 65536 bytes against at most 101 reads of 8, 808 in all, so each read can fill buf and the
    // next may again try the socket directly.
    asio::write(server, asio::buffer(std::vector<std::uint8_t>(64 * 1024, 7)));
    TcpStream stream(std::move(client));
    bool other_ran = false;
    // Index of the first call made after the posted task ran, or -1 while it has not.
    int calls_before_other = -1;
    auto run = [&]() -> asio::awaitable<bool> {
      std::vector<std::uint8_t> buf(8);
      (void)co_await stream.read_some(buf);  // fills the buffer: later reads may go straight to the socket
      asio::post(io, [&] { other_ran = true; });
      for (int i = 0; i < kCalls; ++i) {
        if (other_ran && calls_before_other < 0) calls_before_other = i;
        if (reading) {
          auto [n, err] = co_await stream.read_some(buf);
          EXPECT_EQ(n, buf.size()) << err.message();
        } else {
          auto [n, err] = co_await stream.write_all(buf);
          EXPECT_EQ(n, buf.size()) << err.message();
        }
      }
      co_return true;
    };
    EXPECT_TRUE(run_to_end(io, run()));
    EXPECT_GE(calls_before_other, 0) << (reading ? "reads" : "writes") << " never let the posted task run";
  }
}

}  // namespace
}  // namespace ostrel::common
