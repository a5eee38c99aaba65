// The data a channel has received and its reader has not yet taken. Bytes
// are copied into blocks that are filled to the end whatever the sizes of
// the messages they came in, so the heap held stays within one block of the
// bytes kept: a flood of tiny messages, or tiny ones between large ones,
// costs no more than the bytes they carry.
//
// The reader may also borrow the blocks (lend) and say later how much it
// used (consume): the bytes go from here to their destination with no copy
// in between. A lent block is never freed before consume(), even by clear():
// the reader's write may still be running from it when the channel closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace ostrel::ssh {

// Whole blocks that channels have emptied, kept for the next ones a
// connection fills. Without it a busy connection hands its blocks back to the
// allocator, which returns them to the system in bursts, and every new block
// faults its pages in again. Bounded: past kMaxBlocks, blocks are freed.
class BlockPool {
 public:
  static constexpr std::size_t kMaxBlocks = 32;
  // An empty block with room for exactly `capacity` bytes.
  Bytes take(std::size_t capacity);
  // Keeps `block` when it is whole and the pool has room; frees it otherwise.
  void give(Bytes block);
  // Heap the pool holds.
  std::size_t held() const;

 private:
  std::vector<Bytes> free_;
};

class ChannelBuffer {
 public:
  // Large enough that a block costs one allocation per 16 KiB moved, small
  // enough that the block the reader is part-way through wastes little.
  static constexpr std::size_t kBlock = 16384;

  // `account`, when given, is kept up to date with held() as blocks come and
  // go: the connection's account of what its channels hold. `pool`, when
  // given, supplies and takes back the whole blocks. Both outlive the buffer.
  explicit ChannelBuffer(std::size_t* account = nullptr, BlockPool* pool = nullptr)
      : account_(account), pool_(pool) {}
  ChannelBuffer(const ChannelBuffer&) = delete;
  ChannelBuffer& operator=(const ChannelBuffer&) = delete;
  ~ChannelBuffer() { drop_blocks(); }

  // Keeps a copy of `data`. `room` is how much more the peer may send before
  // the reader takes some: a new block is no larger than what can fill it.
  void append(std::span<const std::uint8_t> data, std::size_t room);
  // Moves up to out.size() bytes into `out`; returns how many.
  std::size_t read(std::span<std::uint8_t> out);
  // Fills `out` with views of the data from the front, one per block, at
  // most out.size() of them; returns how many. They stay valid until
  // consume(), a clear() meanwhile included; lending again before it hands
  // out the same bytes.
  std::size_t lend(std::span<std::span<const std::uint8_t>> out);
  // Drops the first `n` bytes (at most size()) and ends the loan.
  void consume(std::size_t n);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Heap held for the data, by capacity.
  std::size_t held() const { return held_; }
  // Drops the data. Lent blocks stay, counted in held(), until consume().
  void clear();

 private:
  struct Block {
    Bytes bytes;  // reserved once, never grown
    std::size_t pos = 0;
  };
  static constexpr std::size_t kKeptSlots = 16;
  void count(std::size_t capacity, bool added);
  void free_block(Block& block);
  void drop_blocks();

  std::size_t* account_;
  BlockPool* pool_;
  // The blocks from front_ on hold data; those before it have been read.
  // A vector, not a deque: an idle channel's empty one allocates nothing.
  std::vector<Block> blocks_;
  std::size_t front_ = 0;
  std::size_t size_ = 0;
  std::size_t held_ = 0;
  bool lent_ = false;
  bool cleared_while_lent_ = false;  // drop_blocks() is owed at consume()
};

}  // namespace ostrel::ssh
