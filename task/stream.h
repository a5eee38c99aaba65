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
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.h"

namespace ostrel::task {

class Stream {
 public:
  // The most views one lending read hands out: with a channel's 16 KiB
  // blocks, 256 KiB, enough that a backed-up stream goes out in large writes.
  static constexpr std::size_t kMaxLentPieces = 16;

  virtual ~Stream() = default;

  // Reads at least one byte into `buf` (buf is not empty). At the end of the
  // stream returns {0, Error::EndOfStream()}; on failure {0, error}.
  virtual asio::awaitable<std::pair<std::size_t, Error>> read_some(std::span<std::uint8_t> buf) = 0;

  // Writes all of `data`. On failure returns the number of bytes the stream
  // took before it failed, beside the error.
  virtual asio::awaitable<std::pair<std::size_t, Error>> write_all(std::span<const std::uint8_t> data) = 0;

  // Writes all of `pieces`, in order, as one stream of bytes; returns what
  // write_all would. A stream that can send several pieces in one system call
  // says so by overriding this.
  virtual asio::awaitable<std::pair<std::size_t, Error>> write_all_gathered(
      std::span<const std::span<const std::uint8_t>> pieces) {
    std::size_t done = 0;
    for (const auto piece : pieces) {
      auto [n, err] = co_await write_all(piece);
      done += n;
      if (err) co_return std::pair{done, err};
    }
    co_return std::pair{done, Error()};
  }

  // Completes once a read would not wait: data, the end of the stream, a
  // failure or close(). Lets a reader take its buffer only when data flows;
  // a stream that cannot tell says so at once.
  virtual asio::awaitable<void> wait_readable() { co_return; }

  // Lending reads, for a stream that holds what it received in buffers of
  // its own: its reader writes straight from them instead of copying them
  // out first. Only where lends() is true.
  virtual bool lends() const { return false; }
  // Waits as read_some does and ends the same ways (the same errors, and
  // Error::EndOfStream() at the end); then fills `pieces` with views of up
  // to kMaxLentPieces pieces of the bytes received, in order, at least one
  // byte in all. The views stay valid until consume(), whatever happens to
  // the stream meanwhile, close() included.
  virtual asio::awaitable<Error> read_lent(std::vector<std::span<const std::uint8_t>>& pieces) {
    pieces.clear();
    co_return Error("stream does not lend its buffers");
  }
  // Ends the loan of the last read_lent: its first `n` bytes were used and
  // are dropped, the rest will be lent again. Harmless after close().
  virtual void consume(std::size_t n) { (void)n; }

  // Closes the stream; never waits and never fails; later calls do nothing.
  virtual void close() = 0;
};

}  // namespace ostrel::task
