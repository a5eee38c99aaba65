// The force-restart watchdog: shutdown work that overruns its time limit ends
// the process, so that a process supervisor starts the agent afresh.
#pragma once

#include <chrono>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace ostrel::bridge {

// Starts `work` as a task of its own and waits for it at most `timeout`.
// Returns false when the time ran out first; the task may still be running.
asio::awaitable<bool> completesWithin(asio::any_io_executor executor, asio::awaitable<void> work,
                                      std::chrono::seconds timeout);

// Ends the process at once with `status`.
[[noreturn]] void exitProcess(int status);

}  // namespace ostrel::bridge
