/*
 * Assembles lines from buffered chunks; bytes after a line feed stay between begin_ and end_ for
 * the next call.
 */
#include "bridge-client/line_reader.h"

#include <algorithm>
#include <span>

namespace ostrel::bridge {

LineReader::LineReader(std::shared_ptr<task::Stream> source, std::size_t buffer_size)
    : source_(std::move(source)), buffer_(buffer_size) {}

asio::awaitable<std::pair<std::string, Error>> LineReader::readLine() {
  std::string line;
  for (;;) {
    auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_);
    auto last = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
    auto lf = std::find(first, last, std::uint8_t{'\n'});
    auto taken = lf != last ? lf + 1 : last;
    line.append(first, taken);
    begin_ = static_cast<std::size_t>(taken - buffer_.begin());
    // Checked after each chunk and including the line feed, so an endless line cannot grow without
    // bound.
    if (line.size() > kMaxLine) co_return std::pair{std::string(), Error("command line too long")};
    if (lf != last) co_return std::pair{std::move(line), Error()};
    // Everything buffered has been taken, so the whole buffer can be refilled.
    begin_ = end_ = 0;
    auto [n, err] = co_await source_->read_some(std::span(buffer_));
    if (err) co_return std::pair{std::string(), err};
    end_ = n;
  }
}

}  // namespace ostrel::bridge
