/*
 * Exercises WaitGroup and Once on a local io_context driven by hand. Coroutines are spawned first,
 * then poll() runs them until they suspend, so the test body can change the count between steps
 * and check who has resumed.
 */
#include "task/wait_group.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "task/once.h"
#include "task/shutdown.h"

namespace ostrel::task {
namespace {

using namespace asio::experimental::awaitable_operators;

TEST(WaitGroup, WaitAtZeroReturnsAtOnce) {
  asio::io_context io;
  WaitGroup wg;
  bool returned = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await wg.wait();
    returned = true;
  }, asio::detached);
  io.run();
  EXPECT_TRUE(returned);
}

TEST(WaitGroup, EveryWaiterWakesWhenTheLastTaskIsDoneAndTheGroupIsReusable) {
  asio::io_context io;
  WaitGroup wg;
  int woken = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await wg.wait();
    ++woken;
  };
  for (int round = 1; round <= 2; ++round) {
    wg.add(2);
    asio::co_spawn(io, waiter(), asio::detached);
    asio::co_spawn(io, waiter(), asio::detached);
    // Parks both waiters while the count is 2; otherwise they would first run after the count had
    // dropped and never suspend.
    io.poll();
    wg.done();
    io.poll();
    // In round 2 this expects 2, the wakes left from round 1, and 4 after the second done().
    EXPECT_EQ(woken, 2 * (round - 1)) << "woken with a task still running";
    wg.done();
    io.run();
    // run() leaves the context stopped once work runs out, and round 2 could not poll without
    // this.
    io.restart();
    EXPECT_EQ(woken, 2 * round);
  }
}

TEST(WaitGroup, CancelledWaitReturnsAndLaterWaitsStillWork) {
  asio::io_context io;
  WaitGroup wg;
  auto signal = NewShutdownChannel(io.get_executor());
  wg.add();
  // Neither branch index, so an unfinished race cannot pass as a result.
  std::size_t winner = 99;
  bool later_wait_returned = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto r = co_await (wg.wait() || signal->wait());
    winner = r.index();
    co_await wg.wait();
    later_wait_returned = true;
  }, asio::detached);
  io.poll();
  signal->Close();
  io.poll();
  // Index 1 is the signal branch; the count is still 1, so the group's wait ended by cancellation.
  EXPECT_EQ(winner, 1u);
  EXPECT_FALSE(later_wait_returned);
  wg.done();
  io.run();
  EXPECT_TRUE(later_wait_returned);
}

TEST(Once, OnlyTheFirstCallRuns) {
  Once once;
  int runs = 0;
  EXPECT_TRUE(once.call([&] { ++runs; }));
  EXPECT_FALSE(once.call([&] { ++runs; }));
  EXPECT_FALSE(once.first());
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace ostrel::task
