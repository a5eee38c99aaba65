/*
 * Queues received bytes as segments, each with its own read position, and copies them out from the
 * front. size_ tracks the unread total, so append, read and clear must each adjust it together
 * with the segments.
 */
#include "ssh/channel_buffer.h"

#include <algorithm>
#include <cstring>

namespace ostrel::ssh {

void ChannelBuffer::append(Bytes&& message, std::size_t offset) {
  const std::size_t n = message.size() - offset;
  if (n == 0) return;
  size_ += n;
  if (n > kSmall) {
    segments_.push_back({std::move(message), offset});
    return;
  }
  // Packing stays within reserved capacity, so the tail never reallocates: with 15000 of 16384
  // bytes used, a 2000-byte message starts a new block.
  if (segments_.empty() || segments_.back().bytes.capacity() - segments_.back().bytes.size() < n) {
    Bytes block;
    block.reserve(kBlock);
    segments_.push_back({std::move(block), 0});
  }
  Bytes& tail = segments_.back().bytes;
  tail.insert(tail.end(), message.begin() + static_cast<std::ptrdiff_t>(offset), message.end());
}

std::size_t ChannelBuffer::read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size() && !segments_.empty()) {
    Segment& s = segments_.front();
    const std::size_t n = std::min(out.size() - done, s.bytes.size() - s.pos);
    std::memcpy(out.data() + done, s.bytes.data() + s.pos, n);
    s.pos += n;
    done += n;
    if (s.pos == s.bytes.size()) segments_.pop_front();
  }
  size_ -= done;
  return done;
}

void ChannelBuffer::clear() {
  segments_.clear();
  size_ = 0;
}

}  // namespace ostrel::ssh
