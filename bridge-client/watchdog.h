// The force-restart watchdog: shutdown work that overruns its time limit ends
// the process, so that a process supervisor starts the agent afresh.
#pragma once

#include <chrono>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "bridge-client/dependencies.h"

namespace ostrel::bridge {

// Starts `work` as a task of its own and waits for it at most `timeout`,
// measured by `sleep`. Returns false when the time ran out first; the task
// may still be running.
asio::awaitable<bool> completesWithin(asio::any_io_executor executor, asio::awaitable<void> work,
                                      std::chrono::seconds timeout, const Sleep& sleep);

// The program's Sleep: a steady-clock timer, which no step of the wall clock reaches.
asio::awaitable<void> steadySleep(asio::any_io_executor executor, std::chrono::milliseconds duration);

}  // namespace ostrel::bridge
