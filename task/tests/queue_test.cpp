/*
 * Drives the queue with coroutines on a single-threaded io_context, using poll() to stop at points
 * where a task is still waiting. The tests follow a value from a waiting sender to a receiver, a
 * send abandoned in favour of the shutdown signal, and operations on a closed queue.
 */
#include "task/queue.h"

#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "task/shutdown.h"

namespace ostrel::task {
namespace {

using namespace asio::experimental::awaitable_operators;

TEST(Queue, SendCompletesOnlyWhenAReceiverTakesTheValue) {
  asio::io_context io;
  Queue<std::unique_ptr<std::string>> queue(io.get_executor());
  bool sent = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    Error err = co_await queue.async_send(std::make_unique<std::string>("PLUMB"));
    EXPECT_FALSE(err) << err.message();
    sent = true;
  }, asio::detached);
  // Runs the sender up to its wait and returns; run() would keep waiting there, as no receiver
  // exists yet.
  io.poll();
  EXPECT_FALSE(sent) << "no receiver yet";

  std::string received;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto value = co_await queue.async_receive();
    if (value) {
      received = **value;
    }
  }, asio::detached);
  io.run();
  EXPECT_TRUE(sent);
  EXPECT_EQ(received, "PLUMB");
}

TEST(Queue, SendThatLosesToTheSignalHandsNothingOver) {
  asio::io_context io;
  Queue<int> queue(io.get_executor());
  auto signal = NewShutdownChannel(io.get_executor());
  // Neither index of the result, so an unfinished wait cannot pass for a winner.
  std::size_t winner = 99;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto r = co_await (queue.async_send(1) || signal->wait());
    winner = r.index();
    // Waits until the receiver below arrives; getting 2 there shows that 1 is no longer on offer.
    EXPECT_FALSE(co_await queue.async_send(2));
  }, asio::detached);
  io.poll();
  signal->Close();
  io.poll();
  EXPECT_EQ(winner, 1u);

  std::optional<int> received;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { received = co_await queue.async_receive(); },
                 asio::detached);
  io.run();
  EXPECT_EQ(received, 2) << "the abandoned value must never reach a receiver";
}

TEST(Queue, CloseFailsWaitingAndLaterOperations) {
  asio::io_context io;
  Queue<int> queue(io.get_executor());
  std::vector<std::optional<int>> received;
  std::vector<bool> send_failed;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { received.push_back(co_await queue.async_receive()); },
                   asio::detached);
  }
  // Parks both receivers, so that close() meets waiting operations; the coroutine after it covers
  // the later ones.
  io.poll();
  queue.close();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    send_failed.push_back(static_cast<bool>(co_await queue.async_send(3)));
    received.push_back(co_await queue.async_receive());
  }, asio::detached);
  io.run();
  // Two entries come from the receivers woken by the close, the third from the receive started
  // afterwards.
  EXPECT_EQ(received, (std::vector<std::optional<int>>{std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(send_failed, std::vector<bool>{true});
}

}  // namespace
}  // namespace ostrel::task
