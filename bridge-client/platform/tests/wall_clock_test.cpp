// The agent's deadlines follow the monotonic clock: an administrator or a time
// daemon stepping the wall clock neither fires them early nor stretches them.
// The machine's clock is never touched: this binary answers the process's own
// clock reads, with the wall clock moved by an offset the tests choose.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "bridge-client/platform/watchdog.h"
#include "net/dial.h"
#include "net/tcp_stream.h"
#include "task/shutdown.h"

namespace {

std::atomic<long long> wall_offset_ns{0};

}  // namespace

// Found before the C library's own for every caller outside it (the C++
// clocks, Asio's timer queues, the sanitizer runtime).
extern "C" int clock_gettime(clockid_t id, struct timespec* ts) noexcept {
  const int rc = static_cast<int>(::syscall(SYS_clock_gettime, id, ts));
  if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) {
    const long long ns = ts->tv_sec * 1'000'000'000LL + ts->tv_nsec + wall_offset_ns.load();
    ts->tv_sec = ns / 1'000'000'000LL;
    ts->tv_nsec = ns % 1'000'000'000LL;
  }
  return rc;
}

namespace ostrel::bridge {
namespace {

using namespace std::chrono_literals;

void step_wall_clock(std::chrono::nanoseconds by) { wall_offset_ns += by.count(); }

class WallClockTest : public ::testing::Test {
 protected:
  void TearDown() override { wall_offset_ns = 0; }
};

struct Outcome {
  bool ended_early = false;  // ended while the wall clock stood a day ahead
  bool ended = false;        // ended within a generous bound of its period
  std::chrono::steady_clock::duration took{};
};

// Other timers coming and going, as in a busy agent: each change makes the
// event loop look at every timer queue again.
asio::awaitable<void> tick(asio::any_io_executor executor, int times) {
  asio::steady_timer timer(executor);
  for (int i = 0; i < times; ++i) {
    timer.expires_after(50ms);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

// Starts `wait`, steps the wall clock a day ahead, then two days back, and
// reports when the wait ended. `period` is the deadline the wait keeps.
template <typename MakeWait>
Outcome step_the_wall_clock_around(MakeWait make_wait, std::chrono::seconds period) {
  asio::io_context io;
  bool done = false;
  const auto started = std::chrono::steady_clock::now();
  asio::co_spawn(io, make_wait(io.get_executor()), [&](std::exception_ptr) { done = true; });
  io.run_for(50ms);  // the wait has armed its timer
  step_wall_clock(24h);
  asio::co_spawn(io, tick(io.get_executor(), 6), asio::detached);
  io.run_for(300ms);
  Outcome out;
  out.ended_early = done;
  step_wall_clock(-48h);
  io.run_for(period + 10s);  // returns as soon as nothing is left to run
  out.ended = done;
  out.took = std::chrono::steady_clock::now() - started;
  return out;
}

// A timer on the wall clock, as the agent must not have: the steps above
// reach it, which is what makes the tests below able to fail.
TEST_F(WallClockTest, WallClockTimerIsFiredByAStepAhead) {
  auto make_wait = [](asio::any_io_executor executor) -> asio::awaitable<void> {
    asio::system_timer timer(executor, 3s);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  };
  EXPECT_TRUE(step_the_wall_clock_around(make_wait, 3s).ended_early);
}

TEST_F(WallClockTest, ForceRestartWatchdogKeepsItsTimeout) {
  bool timed_out = false;
  auto make_wait = [&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto never = task::NewShutdownChannel(executor);
    auto work = [](std::shared_ptr<task::ShutdownChannel> never) -> asio::awaitable<void> {
      co_await never->wait();
    }(never);
    timed_out = !co_await completesWithin(executor, std::move(work), 3s, steadySleep);
    never->Close();
  };
  const Outcome out = step_the_wall_clock_around(make_wait, 3s);
  EXPECT_FALSE(out.ended_early);
  EXPECT_TRUE(out.ended);
  EXPECT_TRUE(timed_out);
  EXPECT_GE(out.took, 3s);
}

TEST_F(WallClockTest, DialDeadlineKeepsItsLimit) {
  // A listener whose accept queue is full leaves a connection attempt hanging.
  asio::io_context setup;
  asio::ip::tcp::acceptor listener(setup, asio::ip::tcp::v4());
  listener.bind({asio::ip::address_v4::loopback(), 0});
  listener.listen(0);
  asio::ip::tcp::socket filler(setup);
  filler.connect(listener.local_endpoint());
  const std::string address = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());

  std::string error;
  auto make_wait = [&](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto [socket, err] = co_await net::dial_tcp(executor, address, 3s, /*no_delay=*/true);
    error = err.message();
  };
  const Outcome out = step_the_wall_clock_around(make_wait, 3s);
  EXPECT_FALSE(out.ended_early);
  EXPECT_TRUE(out.ended);
  EXPECT_EQ(error, "dial tcp " + address + ": i/o timeout");
  EXPECT_GE(out.took, 3s);
}

}  // namespace
}  // namespace ostrel::bridge
