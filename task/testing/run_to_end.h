// Test helper: runs a coroutine on a fresh io_context to completion and
// returns its value.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace ostrel::testing {

template <typename T>
T run_to_end(asio::io_context& io, asio::awaitable<T> task) {
  // co_spawn wants a default-constructible result; T need not be one.
  auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, wrapped(std::move(task)), [&](std::exception_ptr e, std::optional<T> value) {
    failure = e;
    out = std::move(value);
  });
  io.run();
  io.restart();
  if (failure) {
    std::rethrow_exception(failure);
  }
  return std::move(*out);
}

}  // namespace ostrel::testing
