/*
 * Moves bytes over one connected socket, trying a direct nonblocking call when one is due and
 * otherwise waiting in the event loop. Both write entry points end in write_buffers and both read
 * paths end in read_outcome, so byte counts and errors are formed in one place. The closed_ flag
 * is checked before an operation starts and again when an error is worded, so a close() gives the
 * same message whether it came before the call or during it.
 */
#include "net/tcp_stream.h"

#include <algorithm>
#include <array>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "net/net_error.h"
#include "task/use_tuple.h"

namespace ostrel::net {

namespace {

using task::use_tuple;

std::string endpoints_of(const asio::ip::tcp::socket& socket) {
  asio::error_code ec;
  const auto local = socket.local_endpoint(ec);
  const std::string local_text = ec ? std::string("?") : endpoint_text(local);
  const auto remote = socket.remote_endpoint(ec);
  const std::string remote_text = ec ? std::string("?") : endpoint_text(remote);
  return local_text + "->" + remote_text;
}

}  // namespace

// endpoints_ is built from socket_, not from the parameter, which has been moved from by then;
// this relies on socket_ being declared before endpoints_ in the class.
TcpStream::TcpStream(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), endpoints_(endpoints_of(socket_)) {
  // The direct attempts in read_some and write_all must never block.
  asio::error_code ignored;
  socket_.non_blocking(true, ignored);
}

// closed_ outranks the code: the early exits pass an empty one, and an operation cut short by
// close() arrives as operation_aborted.
Error TcpStream::failure(std::string_view op, const asio::error_code& ec) const {
  const std::string why = closed_ || ec == asio::error::operation_aborted
                              ? std::string("use of closed network connection")
                              : describe(ec);
  return Error(std::string(op) + " tcp " + endpoints_ + ": " + why);
}

bool TcpStream::may_complete_at_once() {
  // Reads and writes share the counter: 15 calls in a row get true, the 16th resets it and gets
  // false.
  if (++immediate_ < kMaxImmediate) return true;
  immediate_ = 0;
  return false;
}

asio::awaitable<std::pair<std::size_t, Error>> TcpStream::read_some(std::span<std::uint8_t> buf) {
  if (closed_) {
    co_return std::pair{std::size_t{0}, failure("read", {})};
  }
  // Only while the last read filled the buffer: after a short one the socket
  // is most likely drained, and a direct read would find nothing.
  if (last_read_full_ && may_complete_at_once()) {
    asio::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    // Only would_block falls through to the waiting read; data, end of stream and other errors are
    // final here.
    if (n > 0 || ec != asio::error::would_block) {
      co_return read_outcome(n, buf.size(), ec);
    }
  }
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), use_tuple);
  co_return read_outcome(n, buf.size(), ec);
}

std::pair<std::size_t, Error> TcpStream::read_outcome(std::size_t n, std::size_t wanted, const asio::error_code& ec) {
  if (n > 0) {
    // With a 4096-byte buffer, 4096 bytes received let the next read try the socket directly; 1000
    // bytes send it to the event loop.
    last_read_full_ = n == wanted;
    return {n, Error{}};
  }
  if (ec == asio::error::eof && !closed_) {
    return {0, Error::EndOfStream()};
  }
  return {0, failure("read", ec)};
}

asio::awaitable<std::pair<std::size_t, Error>> TcpStream::write_all(std::span<const std::uint8_t> data) {
  asio::const_buffer buffer(data.data(), data.size());
  co_return co_await write_buffers(std::span(&buffer, 1));
}

asio::awaitable<std::pair<std::size_t, Error>> TcpStream::write_all_gathered(
    std::span<const std::span<const std::uint8_t>> pieces) {
  std::size_t done = 0;
  // The body runs once even for an empty list, so a closed stream still reports its error.
  do {
    std::array<asio::const_buffer, kMaxGather> batch;
    const std::size_t count = std::min(pieces.size(), batch.size());
    for (std::size_t i = 0; i < count; ++i) batch[i] = asio::const_buffer(pieces[i].data(), pieces[i].size());
    pieces = pieces.subspan(count);
    auto [n, err] = co_await write_buffers(std::span(batch).first(count));
    // Added before the error check, so a failure reports the bytes of earlier batches plus the
    // part of this one that went out.
    done += n;
    if (err) co_return std::pair{done, err};
  } while (!pieces.empty());
  co_return std::pair{done, Error{}};
}

asio::awaitable<std::pair<std::size_t, Error>> TcpStream::write_buffers(std::span<asio::const_buffer> buffers) {
  if (closed_) {
    co_return std::pair{std::size_t{0}, failure("write", {})};
  }
  const std::size_t total = asio::buffer_size(buffers);
  std::size_t done = 0;
  if (may_complete_at_once()) {
    // One sendmsg for every buffer.
    asio::error_code ec;
    done = socket_.write_some(buffers, ec);
    if (done == total) {
      co_return std::pair{done, Error{}};
    }
    if (ec && ec != asio::error::would_block) {
      co_return std::pair{done, failure("write", ec)};
    }
    // Past what the socket took, which may end inside any buffer.
    for (std::size_t skip = done; skip > 0;) {
      // With buffers of 4 and 6 bytes and 7 taken, the first pass drops the 4-byte buffer and the
      // second moves 3 bytes into the next, leaving 3 to send. An empty buffer at the front is
      // dropped without using up skip.
      const std::size_t n = std::min(skip, buffers.front().size());
      buffers.front() += n;
      skip -= n;
      if (buffers.front().size() == 0) buffers = buffers.subspan(1);
    }
  }
  auto [ec, n] = co_await asio::async_write(socket_, buffers, use_tuple);
  done += n;
  if (ec) {
    co_return std::pair{done, failure("write", ec)};
  }
  co_return std::pair{done, Error{}};
}

// Returns nothing on failure or cancellation either; the caller learns of it from the next
// read_some.
asio::awaitable<void> TcpStream::wait_readable() {
  if (closed_) {
    co_return;
  }
  (void)co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, use_tuple);
}

void TcpStream::close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  asio::error_code ignored;
  socket_.cancel(ignored);
  socket_.close(ignored);
}

}  // namespace ostrel::net
