// The data a channel has received and its reader has not yet taken. Large
// messages are kept as they arrived (no copy); small ones are packed
// together so that a flood of tiny messages costs no more memory than the
// bytes they carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "base/error.h"

namespace ostrel::ssh {

class ChannelBuffer {
 public:
  // Keeps message[offset..] (moved, or copied when small).
  void append(Bytes&& message, std::size_t offset);
  // Moves up to out.size() bytes into `out`; returns how many.
  std::size_t read(std::span<std::uint8_t> out);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear();

  // Messages up to this size are packed into shared blocks of kBlock bytes.
  static constexpr std::size_t kSmall = 2048;
  static constexpr std::size_t kBlock = 16384;

 private:
  struct Segment {
    Bytes bytes;
    std::size_t pos;
  };
  std::deque<Segment> segments_;
  std::size_t size_ = 0;
};

}  // namespace ostrel::ssh
