// The proxy against scripted streams, for failures a real socket cannot be
// made to produce on cue.
#include <algorithm>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "io/proxy/proxy.h"
#include "task/shutdown.h"
#include "task/testing/run_to_end.h"

namespace ostrel::proxy {
namespace {

struct Step {
  enum Kind { Data, Eof, Fail, Hold } kind;
  std::size_t size = 0;  // Data
  std::string error;     // Fail
};
Step data(std::size_t n) { return {Step::Data, n, ""}; }
Step eof() { return {Step::Eof, 0, ""}; }
Step fail(std::string e) { return {Step::Fail, 0, std::move(e)}; }
Step hold() { return {Step::Hold, 0, ""}; }  // waits until the stream is closed

constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

constexpr std::uint8_t kFill = 0x42;

// Reads follow a script; writes take `write_budget` bytes in all and then
// fail. Every operation yields to the loop once, so the two copy tasks
// interleave as they would on real streams. A lending stream hands out its
// script's data as pieces of kPiece bytes (a channel's blocks), and counts
// what its reader gives back.
class ScriptedStream final : public task::Stream {
 public:
  static constexpr std::size_t kPiece = 7000;

  ScriptedStream(asio::any_io_executor executor, std::vector<Step> reads, std::size_t write_budget, bool lends)
      : executor_(executor), reads_(reads.begin(), reads.end()), budget_(write_budget), lends_(lends),
        closed_signal_(task::NewShutdownChannel(executor)) {}

  asio::awaitable<std::pair<std::size_t, Error>> read_some(std::span<std::uint8_t> buf) override {
    co_await wait_for_step();
    // Decided before yielding: a read whose bytes have arrived completes
    // even if the stream is closed while its completion is on the way.
    auto result = next_read(buf.size());
    std::fill_n(buf.begin(), result.first, kFill);
    co_await asio::post(executor_, asio::use_awaitable);
    co_return result;
  }

  bool lends() const override { return lends_; }

  asio::awaitable<Error> read_lent(std::vector<std::span<const std::uint8_t>>& pieces) override {
    pieces.clear();
    co_await wait_for_step();
    // Bytes are taken from the script only by consume(), as a channel keeps
    // what its reader has not used.
    auto [n, err] = peek(kMaxLentPieces * kPiece);
    lent_.assign(n, kFill);
    for (std::size_t at = 0; at < n; at += kPiece) {
      pieces.push_back(std::span<const std::uint8_t>(lent_).subspan(at, std::min(kPiece, n - at)));
    }
    co_await asio::post(executor_, asio::use_awaitable);
    co_return err;
  }

  void consume(std::size_t n) override {
    EXPECT_LE(n, lent_.size()) << "gave back more than was lent";
    // The loan is over: a write still running from it would send these.
    std::fill(lent_.begin(), lent_.end(), std::uint8_t{0xee});
    consumed_ += n;
    if (n > 0) (void)next_read(n);
  }

  asio::awaitable<std::pair<std::size_t, Error>> write_all(std::span<const std::uint8_t> bytes) override {
    co_await asio::post(executor_, asio::use_awaitable);
    if (closed_) {
      co_return std::pair{std::size_t{0}, Error("write: stream closed")};
    }
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == kFill; }))
        << "wrote bytes other than those read";
    const std::size_t taken = std::min(budget_, bytes.size());
    budget_ -= taken;
    if (taken < bytes.size()) {
      co_return std::pair{taken, Error("write: broken pipe")};
    }
    co_return std::pair{taken, Error{}};
  }

  void close() override {
    ++closes_;
    closed_ = true;
    closed_signal_->Close();
  }

  int closes() const { return closes_; }
  std::size_t consumed() const { return consumed_; }

 private:
  asio::awaitable<void> wait_for_step() {
    if (!closed_ && (reads_.empty() || reads_.front().kind == Step::Hold)) {
      co_await closed_signal_->wait();
    }
  }

  // What a read of up to `wanted` bytes would return now.
  std::pair<std::size_t, Error> peek(std::size_t wanted) const {
    if (closed_) {
      return {0, Error("read: stream closed")};
    }
    const Step& step = reads_.front();
    switch (step.kind) {
      case Step::Data: return {std::min(step.size, wanted), Error{}};
      case Step::Eof: return {0, Error::EndOfStream()};
      default: return {0, Error(step.error)};
    }
  }

  // Reads up to `wanted` bytes: returns what peek would and takes the bytes.
  std::pair<std::size_t, Error> next_read(std::size_t wanted) {
    auto result = peek(wanted);
    if (result.first > 0) {
      reads_.front().size -= result.first;
      if (reads_.front().size == 0) {
        reads_.pop_front();
      }
    }
    return result;
  }

  asio::any_io_executor executor_;
  std::deque<Step> reads_;
  std::size_t budget_;
  bool lends_;
  std::vector<std::uint8_t> lent_;
  std::size_t consumed_ = 0;
  std::shared_ptr<task::ShutdownChannel> closed_signal_;
  bool closed_ = false;
  int closes_ = 0;
};

TEST(ProxyWithScriptedStreams, ErrorSlotsAndCounts) {
  struct Case {
    const char* name;
    std::vector<Step> reads1;
    std::size_t budget1;
    std::vector<Step> reads2;
    std::size_t budget2;
    const char* error1;
    std::int64_t written1;
    const char* error2;
    std::int64_t written2;
  };
  const Case cases[] = {
      {"first source at end from the start", {eof()}, kUnlimited, {hold()}, kUnlimited, "", 0, "", 0},
      {"second source at end from the start", {hold()}, kUnlimited, {eof()}, kUnlimited, "", 0, "", 0},
      {"clean end after data both ways", {data(50000), eof()}, kUnlimited, {data(70000), hold()}, kUnlimited,
       "", 70000, "", 50000},
      {"write into the first stream fails part-way", {hold()}, 25000, {data(10000), data(30000), data(5000), hold()},
       kUnlimited, "write: broken pipe", 25000, "", 0},
      {"read of the second stream fails", {hold()}, kUnlimited, {data(100), fail("read: connection reset by peer")},
       kUnlimited, "read: connection reset by peer", 100, "", 0},
      {"read of the first stream fails", {data(3000), fail("read: connection reset by peer")}, kUnlimited, {hold()},
       kUnlimited, "", 0, "read: connection reset by peer", 3000},
      // The second direction to end still reports its own failed write: the
      // first direction's close of its source does not excuse it.
      {"second to end fails its write", {data(4096), hold()}, kUnlimited, {eof()}, 1000, "", 0,
       "write: broken pipe", 1000},
  };
  // The same outcomes whether the sources lend their buffers or are copied
  // from; a lending source gets back exactly what its destination took, so
  // a write that fails inside a piece leaves the rest unread.
  for (const bool lending : {false, true}) {
    for (const auto& c : cases) {
      const std::string name = std::string(c.name) + (lending ? ", lending sources" : "");
      asio::io_context io;
      auto io1 = std::make_shared<ScriptedStream>(io.get_executor(), c.reads1, c.budget1, lending);
      auto io2 = std::make_shared<ScriptedStream>(io.get_executor(), c.reads2, c.budget2, lending);
      const Result r = testing::run_to_end(io, Do(io1, io2));
      EXPECT_EQ(r.Error1.message(), c.error1) << name;
      EXPECT_EQ(r.BytesWritten1, c.written1) << name;
      EXPECT_EQ(r.Error2.message(), c.error2) << name;
      EXPECT_EQ(r.BytesWritten2, c.written2) << name;
      EXPECT_EQ(io1->closes(), 1) << name;
      EXPECT_EQ(io2->closes(), 1) << name;
      if (lending) {
        EXPECT_EQ(io2->consumed(), static_cast<std::size_t>(c.written1)) << name;
        EXPECT_EQ(io1->consumed(), static_cast<std::size_t>(c.written2)) << name;
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::proxy
