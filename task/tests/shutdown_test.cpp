/*
 * Exercises the shutdown signal closed from other threads, waited on after the close, and set
 * against a queue in one wait. Where threads are involved, atomics carry what they share while
 * running, and the collected error codes are read only after the join. The other tests run on one
 * thread and end when the io_context runs out of work.
 */
#include "task/shutdown.h"

#include <atomic>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "task/queue.h"
#include "task/use_tuple.h"

namespace ostrel::task {
namespace {

using namespace asio::experimental::awaitable_operators;
using task::use_tuple;

TEST(ShutdownChannel, CloseFromAnotherThreadWakesEveryWaiter) {
  asio::io_context io;
  auto signal = NewShutdownChannel(io.get_executor());
  constexpr int kWaiters = 5;
  std::atomic<int> waiting = 0;
  std::vector<asio::error_code> woken;
  for (int i = 0; i < kWaiters; ++i) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      // Counted just before the receive, so the close may come before the last task waits; a
      // receive on a closed channel reports the same error, and the test holds either way.
      ++waiting;
      auto [ec, unused] = co_await signal->Chan().async_receive(use_tuple);
      // Only the loop thread appends here, and the test reads after join(), so no lock is needed.
      woken.push_back(ec);
    }, asio::detached);
  }
  std::thread loop([&] { io.run(); });
  while (waiting < kWaiters) {
    std::this_thread::yield();
  }
  signal->Close();
  loop.join();
  ASSERT_EQ(woken.size(), static_cast<std::size_t>(kWaiters));
  for (const auto& ec : woken) {
    EXPECT_EQ(ec, asio::experimental::error::channel_closed);
  }
}

TEST(ShutdownChannel, WaitAfterCloseReturnsAtOnceEveryTime) {
  asio::io_context io;
  auto signal = NewShutdownChannel(io.get_executor());
  signal->Close();  // no waiter, no running loop: must not block
  int returned = 0;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await signal->wait();
    co_await signal->wait();
    // Reached only if both waits return, the second showing that the first did not use the signal
    // up.
    ++returned;
  }, asio::detached);
  io.run();
  EXPECT_EQ(returned, 1);
}

TEST(ShutdownChannel, RepeatedAndConcurrentClosesAllReturnWithTheSignalClosed) {
  asio::io_context io;
  auto signal = NewShutdownChannel(io.get_executor());
  constexpr int kThreads = 8;
  std::atomic<bool> go = false;
  std::atomic<int> saw_open_after_close = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Holds the threads back until the last one is created, so that their first closes overlap
      // as far as possible.
      while (!go) {
      }
      signal->Close();
      // Every Close, also one that found the work done, returns only once
      // the channel is closed.
      if (signal->Chan().is_open()) {
        ++saw_open_after_close;
      }
      signal->Close();
    });
  }
  go = true;
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(saw_open_after_close, 0);
  EXPECT_FALSE(signal->Chan().is_open());
}

TEST(ShutdownChannel, TakesPartInAWaitOnSeveralSources) {
  asio::io_context io;
  auto signal = NewShutdownChannel(io.get_executor());
  Queue<int> queue(io.get_executor());
  std::vector<std::size_t> winners;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // The queue wins while the signal is open; the cancelled wait leaves the
    // signal usable, and after Close the signal wins every time.
    for (int round = 0; round < 3; ++round) {
      auto r = co_await (queue.async_receive() || signal->wait());
      winners.push_back(r.index());
    }
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    (void)co_await queue.async_send(7);
    // Runs once the queue has handed over 7, which settles round 0 with index 0. Nothing is sent
    // after that, so rounds 1 and 2 can end only through the signal, index 1.
    signal->Close();
  }, asio::detached);
  io.run();
  EXPECT_EQ(winners, (std::vector<std::size_t>{0, 1, 1}));
}

}  // namespace
}  // namespace ostrel::task
