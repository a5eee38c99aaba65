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

#include "common/shutdown.h"
#include "common/testing/run_to_end.h"
#include "io/proxy/proxy.h"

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

// Reads follow a script; writes take `write_budget` bytes in all and then
// fail. Every operation yields to the loop once, so the two copy tasks
// interleave as they would on real streams.
class ScriptedStream final : public common::Stream {
 public:
  ScriptedStream(asio::any_io_executor executor, std::vector<Step> reads, std::size_t write_budget)
      : executor_(executor), reads_(reads.begin(), reads.end()), budget_(write_budget),
        closed_signal_(common::NewShutdownChannel(executor)) {}

  asio::awaitable<std::pair<std::size_t, Error>> read_some(std::span<std::uint8_t> buf) override {
    if (!closed_ && (reads_.empty() || reads_.front().kind == Step::Hold)) {
      co_await closed_signal_->wait();
    }
    // Decided before yielding: a read whose bytes have arrived completes
    // even if the stream is closed while its completion is on the way.
    auto result = next_read(buf);
    co_await asio::post(executor_, asio::use_awaitable);
    co_return result;
  }

  asio::awaitable<std::pair<std::size_t, Error>> write_all(std::span<const std::uint8_t> bytes) override {
    co_await asio::post(executor_, asio::use_awaitable);
    if (closed_) {
      co_return std::pair{std::size_t{0}, Error("write: stream closed")};
    }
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

 private:
  std::pair<std::size_t, Error> next_read(std::span<std::uint8_t> buf) {
    if (closed_) {
      return {0, Error("read: stream closed")};
    }
    Step& step = reads_.front();
    switch (step.kind) {
      case Step::Data: {
        const std::size_t n = std::min(step.size, buf.size());
        std::fill_n(buf.begin(), n, std::uint8_t{0x42});
        step.size -= n;
        if (step.size == 0) {
          reads_.pop_front();
        }
        return {n, Error{}};
      }
      case Step::Eof:
        return {0, Error::EndOfStream()};
      default:
        return {0, Error(step.error)};
    }
  }

  asio::any_io_executor executor_;
  std::deque<Step> reads_;
  std::size_t budget_;
  std::shared_ptr<common::ShutdownChannel> closed_signal_;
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
  for (const auto& c : cases) {
    asio::io_context io;
    auto io1 = std::make_shared<ScriptedStream>(io.get_executor(), c.reads1, c.budget1);
    auto io2 = std::make_shared<ScriptedStream>(io.get_executor(), c.reads2, c.budget2);
    const Result r = testing::run_to_end(io, Do(io1, io2));
    EXPECT_EQ(r.Error1.message(), c.error1) << c.name;
    EXPECT_EQ(r.BytesWritten1, c.written1) << c.name;
    EXPECT_EQ(r.Error2.message(), c.error2) << c.name;
    EXPECT_EQ(r.BytesWritten2, c.written2) << c.name;
    EXPECT_EQ(io1->closes(), 1) << c.name;
    EXPECT_EQ(io2->closes(), 1) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::proxy
