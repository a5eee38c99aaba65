// A bidirectional byte stream as the proxy sees it. A TCP socket implements it
// (tcp_stream.h), and so does a forwarded SSH channel.
//
// All operations run on the stream's executor. One task may read while another
// writes, and either may close the stream while the other waits: close() ends
// a waiting read and write and makes later ones fail at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/error.h"

namespace ostrel::common {

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte into `buf` (buf is not empty). At the end of the
  // stream returns {0, Error::EndOfStream()}; on failure {0, error}.
  virtual asio::awaitable<std::pair<std::size_t, Error>> read_some(std::span<std::uint8_t> buf) = 0;

  // Writes all of `data`. On failure returns the number of bytes the stream
  // took before it failed, beside the error.
  virtual asio::awaitable<std::pair<std::size_t, Error>> write_all(std::span<const std::uint8_t> data) = 0;

  // Completes once a read would not wait: data, the end of the stream, a
  // failure or close(). Lets a reader take its buffer only when data flows;
  // a stream that cannot tell says so at once.
  virtual asio::awaitable<void> wait_readable() { co_return; }

  // Closes the stream; never waits and never fails; later calls do nothing.
  virtual void close() = 0;
};

}  // namespace ostrel::common
