// A TCP connection as a task::Stream; net/dial.h opens one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.h"
#include "task/stream.h"

namespace ostrel::net {

class TcpStream final : public task::Stream {
 public:
  // Takes a connected socket.
  explicit TcpStream(asio::ip::tcp::socket socket);

  // EndOfStream when the peer has finished sending; after close() every read
  // fails with "... use of closed network connection".
  asio::awaitable<std::pair<std::size_t, Error>> read_some(std::span<std::uint8_t> buf) override;
  asio::awaitable<std::pair<std::size_t, Error>> write_all(std::span<const std::uint8_t> data) override;
  // Up to kMaxGather pieces go out in each system call.
  asio::awaitable<std::pair<std::size_t, Error>> write_all_gathered(
      std::span<const std::span<const std::uint8_t>> pieces) override;
  asio::awaitable<void> wait_readable() override;

  // Ends a waiting read or write at once.
  void close() override;

 private:
  Error failure(std::string_view op, const asio::error_code& ec) const;
  // True when this call may skip the event loop; see kMaxImmediate.
  bool may_complete_at_once();
  // What read_some returns for a read of `wanted` bytes that got `n` or `ec`.
  std::pair<std::size_t, Error> read_outcome(std::size_t n, std::size_t wanted, const asio::error_code& ec);
  // Writes all of `buffers` (consumed in place); write_all and
  // write_all_gathered both come here.
  asio::awaitable<std::pair<std::size_t, Error>> write_buffers(std::span<asio::const_buffer> buffers);

  // As many as a lending read hands out, so that each goes out whole.
  static constexpr std::size_t kMaxGather = Stream::kMaxLentPieces;

  // Reads and writes first try the socket directly, which saves a round of
  // the event loop per call while data flows. Every kMaxImmediate-th call
  // goes through the loop all the same, so a copy between two streams that
  // are always ready still lets other tasks run.
  static constexpr int kMaxImmediate = 16;

  asio::ip::tcp::socket socket_;
  // "local->remote", kept from the start because a closed socket forgets them.
  std::string endpoints_;
  bool closed_ = false;
  int immediate_ = 0;
  bool last_read_full_ = false;
};

}  // namespace ostrel::net
