// Test helpers: a Python peer script run as a child process (its first output
// line is a JSON object; later lines are events), and a runner for one
// coroutine on a fresh io_context.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

namespace ostrel::ssh::testing {

class PeerProcess {
 public:
  // Starts `/usr/bin/python3 script args...` and reads its first line.
  PeerProcess(const std::string& script, const std::vector<std::string>& args);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const { return !hello_.is_null(); }
  const nlohmann::json& hello() const { return hello_; }
  int port() const { return hello_.value("port", 0); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

  // The next event line, or nothing after `timeout`.
  std::optional<nlohmann::json> next_event(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Skips events until one named `name` arrives.
  std::optional<nlohmann::json> wait_event(const std::string& name,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffered_;
  nlohmann::json hello_;
};

// The directory of this source file's scripts.
std::string script_path(const std::string& name);

// Runs the coroutine made by `fn(io)` on a fresh io_context until all work
// is done; nothing when it threw.
template <typename Fn>
auto run_coroutine(Fn fn) {
  asio::io_context io;
  using T = typename decltype(fn(io))::value_type;
  std::optional<T> out;
  asio::co_spawn(io, fn(io), [&](std::exception_ptr e, T value) {
    if (!e) out = std::move(value);
  });
  io.run();
  return out;
}

}  // namespace ostrel::ssh::testing
