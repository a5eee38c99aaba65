/*
 * Received bytes are copied into blocks by append() and leave from the front, either through
 * read(), which is itself a lend(), a copy and a consume(), or through a caller's own lend() and
 * consume(). Emptied blocks go to the pool, if there is one, and changes of held_ are mirrored in
 * the connection's account. A loan delays clear() until the next consume(), so a borrower must
 * call it even then.
 */
#include "ssh/connection/core/channel_buffer.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace ostrel::ssh {

Bytes BlockPool::take(std::size_t capacity) {
  Bytes block;
  if (capacity == ChannelBuffer::kBlock && !free_.empty()) {
    block = std::move(free_.back());
    free_.pop_back();
  } else {
    block.reserve(capacity);
  }
  return block;
}

void BlockPool::give(Bytes block) {
  // Anything but a whole block is freed on return, because take() uses pooled blocks only for
  // requests of exactly kBlock.
  if (block.capacity() != ChannelBuffer::kBlock || free_.size() == kMaxBlocks) return;
  block.clear();
  free_.push_back(std::move(block));
}

std::size_t BlockPool::held() const { return free_.size() * ChannelBuffer::kBlock; }

void ChannelBuffer::append(std::span<const std::uint8_t> data, std::size_t room) {
  size_ += data.size();
  while (!data.empty()) {
    if (blocks_.empty() || blocks_.back().bytes.size() == blocks_.back().bytes.capacity()) {
      // `data` is what is left to copy: 100 bytes with `room` for 50 reserve 150, while 20000
      // bytes fill a block of 16384 first and go round again for the other 3616.
      const std::size_t capacity = std::min(kBlock, data.size() + room);
      Block block;
      if (pool_) {
        block.bytes = pool_->take(capacity);
      } else {
        block.bytes.reserve(capacity);
      }
      // The capacity actually obtained is counted; since a block never grows, free_block() later
      // subtracts the same figure.
      count(block.bytes.capacity(), true);
      if (front_ > 0 && blocks_.size() == blocks_.capacity()) {
        // Reuses the slots of the blocks already read rather than growing.
        blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(front_));
        front_ = 0;
      }
      blocks_.push_back(std::move(block));
    }
    // Within the capacity reserved: the block's bytes never move, so views
    // lent from it stay valid while it fills.
    Bytes& tail = blocks_.back().bytes;
    const std::size_t n = std::min(data.size(), tail.capacity() - tail.size());
    tail.insert(tail.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
  }
}

std::size_t ChannelBuffer::read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  std::array<std::span<const std::uint8_t>, 4> pieces;
  while (done < out.size() && !empty()) {
    const std::size_t count = lend(pieces);
    const std::size_t before = done;
    for (const auto piece : std::span(pieces).first(count)) {
      const std::size_t n = std::min(out.size() - done, piece.size());
      std::memcpy(out.data() + done, piece.data(), n);
      done += n;
      if (done == out.size()) break;
    }
    // Consumed each round, so the next lend() starts at the first byte not yet copied.
    consume(done - before);
  }
  return done;
}

std::size_t ChannelBuffer::lend(std::span<std::span<const std::uint8_t>> out) {
  if (empty()) return 0;
  std::size_t count = 0;
  for (const Block& b : std::span(blocks_).subspan(front_)) {
    if (count == out.size()) break;
    out[count++] = std::span<const std::uint8_t>(b.bytes).subspan(b.pos);
  }
  lent_ = count > 0;
  return count;
}

void ChannelBuffer::consume(std::size_t n) {
  lent_ = false;
  // clear() came during the loan, so `n` no longer matters and all remaining blocks go.
  if (cleared_while_lent_) {
    drop_blocks();
    return;
  }
  n = std::min(n, size_);
  size_ -= n;
  // With 10 and 20 unread bytes in two blocks, n = 15 empties the first, moves front_ on and
  // advances pos by 5 in the second.
  while (n > 0) {
    Block& b = blocks_[front_];
    const std::size_t take = std::min(n, b.bytes.size() - b.pos);
    b.pos += take;
    n -= take;
    if (b.pos == b.bytes.size()) {
      // Emptied: freed even when it could take more, so an idle channel holds nothing.
      free_block(b);
      if (++front_ == blocks_.size()) {
        // The slots are kept for the next data, unless a burst made many.
        if (blocks_.capacity() > kKeptSlots) {
          std::vector<Block>().swap(blocks_);
        } else {
          blocks_.clear();
        }
        front_ = 0;
      }
    }
  }
}

void ChannelBuffer::clear() {
  size_ = 0;
  if (lent_) {
    cleared_while_lent_ = true;
    return;
  }
  drop_blocks();
}

void ChannelBuffer::free_block(Block& block) {
  // Counted before the move, which takes the capacity away with the bytes.
  count(block.bytes.capacity(), false);
  if (pool_) pool_->give(std::move(block.bytes));
}

void ChannelBuffer::drop_blocks() {
  if (account_) *account_ -= held_;
  if (pool_) {
    // Blocks before front_ were given back as they emptied.
    for (Block& b : std::span(blocks_).subspan(front_)) pool_->give(std::move(b.bytes));
  }
  // Released, not only emptied: a closed channel's buffer may live on in its handle.
  std::vector<Block>().swap(blocks_);
  front_ = 0;
  size_ = 0;
  held_ = 0;
  lent_ = false;
  cleared_while_lent_ = false;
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
