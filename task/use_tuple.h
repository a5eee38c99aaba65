// How this code base awaits an Asio operation: the error code comes back
// beside the result instead of as an exception, so that failures stay values
// that callers turn into Errors.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace ostrel::task {

inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace ostrel::task
