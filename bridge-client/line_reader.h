// Reads line-feed-terminated lines from a byte stream through a fixed buffer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "task/stream.h"

namespace ostrel::bridge {

class LineReader {
 public:
  // A line longer than the buffer is still returned whole, up to kMaxLine:
  // past that the server is not speaking the command protocol and reading fails.
  static constexpr std::size_t kMaxLine = 1 << 20;

  LineReader(std::shared_ptr<task::Stream> source, std::size_t buffer_size);

  // The next line with its line feed. At the end of the stream
  // Error::EndOfStream(), dropping bytes after the last line feed.
  asio::awaitable<std::pair<std::string, Error>> readLine();

 private:
  std::shared_ptr<task::Stream> source_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace ostrel::bridge
