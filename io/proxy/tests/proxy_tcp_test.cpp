// The proxy between two real loopback TCP connections:
//   service peer <-> io1 [proxy] io2 <-> data source peer
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "io/proxy/proxy.h"
#include "net/tcp_stream.h"
#include "net/testing/tcp_pair.h"
#include "task/shutdown.h"
#include "task/testing/run_to_end.h"
#include "task/use_tuple.h"

namespace ostrel::proxy {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using task::use_tuple;

// A reproducible byte sequence (xorshift64), so the receiver can check every
// byte without keeping what was sent.
class Pattern {
 public:
  // The generator cannot leave a zero state, so a zero seed would give only zero bytes; the tests
  // pass nonzero seeds.
  explicit Pattern(std::uint64_t seed) : state_(seed) {}

  // The bytes do not depend on how the calls are split, so a sender can fill whole chunks while a
  // receiver fills whatever one read brought. fill(3) then fill(13) gives three bytes of the first
  // word, its other five, then the eight of the second word in one copy: the same 16 bytes as
  // fill(16).
  void fill(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      if (left_ == 0) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        word_ = state_;
        left_ = 8;
        // The whole-word copy runs only at a word boundary. On a little-endian machine it gives
        // the same low-byte-first order as the single-byte path below.
        if (n >= 8) {
          std::memcpy(p, &word_, 8);
          p += 8;
          n -= 8;
          left_ = 0;
          continue;
        }
      }
      *p++ = static_cast<std::uint8_t>(word_);
      word_ >>= 8;
      --left_;
      --n;
    }
  }

 private:
  std::uint64_t state_;
  std::uint64_t word_ = 0;
  // Bytes of word_ not yet given out, lowest byte next; at zero, fill makes a new word.
  unsigned left_ = 0;
};

constexpr std::size_t kChunk = 256 * 1024;

asio::awaitable<bool> send_pattern(tcp::socket& s, std::uint64_t total, std::uint64_t seed) {
  Pattern pattern(seed);
  std::vector<std::uint8_t> buf(kChunk);
  for (std::uint64_t sent = 0; sent < total;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, total - sent));
    pattern.fill(buf.data(), n);
    auto [ec, written] = co_await asio::async_write(s, asio::buffer(buf.data(), n), use_tuple);
    if (ec) {
      co_return false;
    }
    sent += written;
  }
  co_return true;
}

// True when exactly the pattern's first `total` bytes arrived.
asio::awaitable<bool> receive_pattern(tcp::socket& s, std::uint64_t total, std::uint64_t seed) {
  Pattern pattern(seed);
  std::vector<std::uint8_t> buf(kChunk);
  std::vector<std::uint8_t> expected(kChunk);
  for (std::uint64_t received = 0; received < total;) {
    // Asks for no more than is still due, so surplus bytes stay in the socket for at_end_of_stream
    // to find.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, total - received));
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), want), use_tuple);
    if (ec) {
      co_return false;
    }
    // Only the n bytes that arrived are generated, which keeps the pattern in step with the stream
    // after a short read.
    pattern.fill(expected.data(), n);
    if (std::memcmp(buf.data(), expected.data(), n) != 0) {
      co_return false;
    }
    received += n;
  }
  co_return true;
}

asio::awaitable<bool> at_end_of_stream(tcp::socket& s) {
  std::uint8_t byte;
  auto [ec, n] = co_await s.async_read_some(asio::buffer(&byte, 1), use_tuple);
  // A stray byte gives n == 1 and a reset gives another error code, so neither passes for a clean
  // end.
  co_return n == 0 && ec == asio::error::eof;
}

// Two connections, each with a peer end and a proxy end. Since io1 faces the service and io2 the
// data source, BytesWritten1 counts what flows toward the service and BytesWritten2 what flows
// toward the source.
struct Proxied {
  explicit Proxied(asio::io_context& io) {
    auto [service, io1_socket] = testing::tcp_pair(io);
    auto [io2_socket, source] = testing::tcp_pair(io);
    service_peer = std::make_unique<tcp::socket>(std::move(service));
    source_peer = std::make_unique<tcp::socket>(std::move(source));
    io1 = std::make_shared<net::TcpStream>(std::move(io1_socket));
    io2 = std::make_shared<net::TcpStream>(std::move(io2_socket));
  }

  std::unique_ptr<tcp::socket> service_peer;
  std::unique_ptr<tcp::socket> source_peer;
  std::shared_ptr<task::Stream> io1;
  std::shared_ptr<task::Stream> io2;
};

TEST(ProxyOverTcp, GigabyteArrivesIntactWithExactCounts) {
  constexpr std::uint64_t kForward = std::uint64_t{1} << 30;
  constexpr std::uint64_t kBack = std::uint64_t{64} << 20;
  asio::io_context io;
  Proxied p(io);
  std::vector<std::string> failures;

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // Each side sends and receives at once. If both sent everything before reading, the buffers
    // would fill in both directions and neither transfer could finish.
    auto [sent, received] = co_await (send_pattern(*p.service_peer, kForward, 1) &&
                                      receive_pattern(*p.service_peer, kBack, 2));
    if (!sent || !received) failures.push_back("service side transfer");
    // Sending is shut only after the return data is complete, because the end of this stream makes
    // the proxy end both directions. The forward bytes precede the end of stream, so the proxy
    // reads them first.
    p.service_peer->shutdown(tcp::socket::shutdown_send);
    if (!co_await at_end_of_stream(*p.service_peer)) failures.push_back("service side end");
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto [received, sent] = co_await (receive_pattern(*p.source_peer, kForward, 1) &&
                                      send_pattern(*p.source_peer, kBack, 2));
    if (!sent || !received) failures.push_back("data source side transfer");
    if (!co_await at_end_of_stream(*p.source_peer)) failures.push_back("data source side end");
  }, asio::detached);

  const Result r = testing::run_to_end(io, Do(p.io1, p.io2));
  // Do can return while the peers are still waiting to see their streams end, so the loop runs on
  // before failures is checked.
  io.run();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(r.BytesWritten2, static_cast<std::int64_t>(kForward));
  EXPECT_EQ(r.BytesWritten1, static_cast<std::int64_t>(kBack));
  EXPECT_FALSE(r.Error1) << r.Error1.message();
  EXPECT_FALSE(r.Error2) << r.Error2.message();
}

TEST(ProxyOverTcp, DataSourceResetPartWayIsReportedWithExactCounts) {
  constexpr std::size_t kUp = 5000;
  constexpr std::size_t kDown = 100000;
  asio::io_context io;
  Proxied p(io);
  auto delivered = task::NewShutdownChannel(io.get_executor());
  bool service_got_all = false;
  bool service_saw_clean_end = false;

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await send_pattern(*p.service_peer, kUp, 3);
    service_got_all = co_await receive_pattern(*p.service_peer, kDown, 4);
    delivered->Close();
    service_saw_clean_end = co_await at_end_of_stream(*p.service_peer);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await receive_pattern(*p.source_peer, kUp, 3);
    co_await send_pattern(*p.source_peer, kDown, 4);
    // Reset only once every byte has reached the service side, so the count is known.
    co_await delivered->wait();
    testing::reset(*p.source_peer);
  }, asio::detached);

  const Result r = testing::run_to_end(io, Do(p.io1, p.io2));
  io.run();
  EXPECT_TRUE(service_got_all);
  EXPECT_TRUE(service_saw_clean_end) << "the proxy passes no reset on, it closes";
  EXPECT_EQ(r.BytesWritten1, static_cast<std::int64_t>(kDown));
  EXPECT_EQ(r.BytesWritten2, static_cast<std::int64_t>(kUp));
  const std::string suffix = ": connection reset by peer";
  // Only the tail is compared, so the text ahead of it may vary. The failed read is of io2, and it
  // lands in Error1 because that direction writes into io1.
  EXPECT_TRUE(r.Error1.message().ends_with(suffix)) << r.Error1.message();
  EXPECT_FALSE(r.Error2) << "the service direction only ended because the proxy closed it: "
                         << r.Error2.message();
}

TEST(ProxyOverTcp, SourceAtEndFromTheStartEndsBothDirections) {
  asio::io_context io;
  Proxied p(io);
  // Closed before Do starts, so the proxy's first read of io2 meets the end of stream. The service
  // peer sends nothing and sees an end only when the proxy closes io1.
  p.source_peer->close();
  bool service_saw_end = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { service_saw_end = co_await at_end_of_stream(*p.service_peer); },
                 asio::detached);
  const Result r = testing::run_to_end(io, Do(p.io1, p.io2));
  io.run();
  EXPECT_TRUE(service_saw_end);
  EXPECT_EQ(r.BytesWritten1, 0);
  EXPECT_EQ(r.BytesWritten2, 0);
  EXPECT_FALSE(r.Error1) << r.Error1.message();
  EXPECT_FALSE(r.Error2) << r.Error2.message();
}

TEST(ProxyOverTcp, LiveCountsShowBytesWhileTheConnectionRuns) {
  constexpr std::size_t kUp = 70000;
  constexpr std::size_t kDown = 123;
  asio::io_context io;
  Proxied p(io);
  std::uint64_t up = 0, down = 0;
  std::uint64_t up_seen_mid_way = 0, down_seen_mid_way = 0;

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await send_pattern(*p.service_peer, kUp, 5);
    // The source sends only after receiving the whole upload, so once these bytes are in, the
    // upload has arrived too.
    co_await receive_pattern(*p.service_peer, kDown, 6);
    // Both ways delivered and the connection still open: the counts are there already.
    up_seen_mid_way = up;
    down_seen_mid_way = down;
    p.service_peer->close();
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await receive_pattern(*p.source_peer, kUp, 5);
    co_await send_pattern(*p.source_peer, kDown, 6);
    co_await at_end_of_stream(*p.source_peer);
  }, asio::detached);

  // The first counter belongs to writes into io1, the service's side, so it is down; the second,
  // for io2, is up.
  const Result r = testing::run_to_end(io, Do(p.io1, p.io2, LiveCounts{&down, &up}));
  io.run();
  EXPECT_EQ(up_seen_mid_way, kUp);
  EXPECT_EQ(down_seen_mid_way, kDown);
  EXPECT_EQ(up, static_cast<std::uint64_t>(r.BytesWritten2));
  EXPECT_EQ(down, static_cast<std::uint64_t>(r.BytesWritten1));
}

}  // namespace
}  // namespace ostrel::proxy
