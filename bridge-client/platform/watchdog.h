// The force-restart watchdog: shutdown work that overruns its time limit ends
// the process, so that a process supervisor starts the agent afresh.
#pragma once

#include <chrono>
#include <functional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace ostrel::bridge {

// Waits `duration`: the backoff pauses, the keepalive ticks and the
// watchdogs' time limits.
using Sleep = std::function<asio::awaitable<void>(asio::any_io_executor executor, std::chrono::milliseconds duration)>;

// Starts `work` as a task of its own and waits for it at most `timeout`,
// measured by `sleep`. Returns false when the time ran out first; the task
// may still be running.
asio::awaitable<bool> completesWithin(asio::any_io_executor executor, asio::awaitable<void> work,
                                      std::chrono::seconds timeout, const Sleep& sleep);

// The program's Sleep: a steady-clock timer, which no step of the wall clock reaches.
asio::awaitable<void> steadySleep(asio::any_io_executor executor, std::chrono::milliseconds duration);

}  // namespace ostrel::bridge
