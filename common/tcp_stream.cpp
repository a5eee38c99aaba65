/*
 * Reads and writes a TCP socket from coroutines, trying the non-blocking call directly and waiting
 * on the event loop when that would block. Both directions share one counter that at intervals
 * forces the slower path, so a busy stream still lets other tasks run. Error texts carry the
 * endpoints taken at construction, and after close() interrupted and later operations report a
 * closed connection.
 */
#include "common/tcp_stream.h"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/net_error.h"

namespace ostrel::common {

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Asked once, while the socket is still open, because a closed one can no longer name its
// endpoints. A side that cannot be read becomes "?".
std::string endpoints_of(const asio::ip::tcp::socket& socket) {
  asio::error_code ec;
  const auto local = socket.local_endpoint(ec);
  const std::string local_text = ec ? std::string("?") : endpoint_text(local);
  const auto remote = socket.remote_endpoint(ec);
  const std::string remote_text = ec ? std::string("?") : endpoint_text(remote);
  return local_text + "->" + remote_text;
}

}  // namespace

TcpStream::TcpStream(asio::ip::tcp::socket socket)
    : socket_(std::move(socket)), endpoints_(endpoints_of(socket_)) {
  // The direct attempts in read_some and write_all must never block.
  asio::error_code ignored;
  socket_.non_blocking(true, ignored);
}

Error TcpStream::failure(std::string_view op, const asio::error_code& ec) const {
  const std::string why = closed_ || ec == asio::error::operation_aborted
                              ? std::string("use of closed network connection")
                              : describe(ec);
  return Error(std::string(op) + " tcp " + endpoints_ + ": " + why);
}

// Reads and writes count together. With a limit of 4 the answers would run true, true, true, false
// and then start again.
bool TcpStream::may_complete_at_once() {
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
    if (n > 0 || ec != asio::error::would_block) {
      co_return read_outcome(n, buf.size(), ec);
    }
  }
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), use_tuple);
  co_return read_outcome(n, buf.size(), ec);
}

// Bytes win over an error: with n > 0 ec is dropped, and a lasting condition shows up at the next
// read. An end of stream counts as one only while the stream is open.
std::pair<std::size_t, Error> TcpStream::read_outcome(std::size_t n, std::size_t wanted, const asio::error_code& ec) {
  if (n > 0) {
    last_read_full_ = n == wanted;
    return {n, Error{}};
  }
  if (ec == asio::error::eof && !closed_) {
    return {0, Error::EndOfStream()};
  }
  return {0, failure("read", ec)};
}

asio::awaitable<std::pair<std::size_t, Error>> TcpStream::write_all(std::span<const std::uint8_t> data) {
  if (closed_) {
    co_return std::pair{std::size_t{0}, failure("write", {})};
  }
  std::size_t done = 0;
  if (may_complete_at_once()) {
    asio::error_code ec;
    done = socket_.write_some(asio::buffer(data.data(), data.size()), ec);
    if (done == data.size()) {
      co_return std::pair{done, Error{}};
    }
    if (ec && ec != asio::error::would_block) {
      co_return std::pair{done, failure("write", ec)};
    }
  }
  // Sends only what the direct attempt left. If that took 3000 of 10000 bytes, this starts at
  // offset 3000, and done ends as the total even when the write fails midway.
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data() + done, data.size() - done), use_tuple);
  done += n;
  if (ec) {
    co_return std::pair{done, failure("write", ec)};
  }
  co_return std::pair{done, Error{}};
}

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
  // Set before the cancel, so operations woken by it resume on a stream that already counts as
  // closed.
  closed_ = true;
  asio::error_code ignored;
  socket_.cancel(ignored);
  socket_.close(ignored);
}

}  // namespace ostrel::common
