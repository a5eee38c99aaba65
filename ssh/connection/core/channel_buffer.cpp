#include "ssh/connection/core/channel_buffer.h"

#include <algorithm>
#include <cstring>

namespace ostrel::ssh {

void ChannelBuffer::append(std::span<const std::uint8_t> data, std::size_t room) {
  size_ += data.size();
  while (!data.empty()) {
    if (blocks_.empty() || blocks_.back().bytes.size() == blocks_.back().bytes.capacity()) {
      Block block;
      block.bytes.reserve(std::min(kBlock, data.size() + room));
      count(block.bytes.capacity(), true);
      blocks_.push_back(std::move(block));
    }
    Bytes& tail = blocks_.back().bytes;
    const std::size_t n = std::min(data.size(), tail.capacity() - tail.size());
    tail.insert(tail.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
  }
}

std::size_t ChannelBuffer::read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size() && !blocks_.empty()) {
    Block& b = blocks_.front();
    const std::size_t n = std::min(out.size() - done, b.bytes.size() - b.pos);
    std::memcpy(out.data() + done, b.bytes.data() + b.pos, n);
    b.pos += n;
    done += n;
    if (b.pos == b.bytes.size()) {
      // Emptied: freed even when it could take more, so an idle channel holds nothing.
      count(b.bytes.capacity(), false);
      blocks_.pop_front();
    }
  }
  size_ -= done;
  return done;
}

void ChannelBuffer::clear() {
  if (account_) *account_ -= held_;
  blocks_.clear();
  size_ = 0;
  held_ = 0;
}

void ChannelBuffer::count(std::size_t capacity, bool added) {
  if (added) {
    held_ += capacity;
    if (account_) *account_ += capacity;
  } else {
    held_ -= capacity;
    if (account_) *account_ -= capacity;
  }
}

}  // namespace ostrel::ssh
