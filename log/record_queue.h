// The records waiting for an output that may stop taking bytes: whole records
// in the order they came, up to a bound in bytes. What does not fit is counted,
// not kept, and the record that tells how many were lost goes in at their place
// in the order, before anything that came after them.
//
// No locking: the logger holds its lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::log {

class RecordQueue {
 public:
  explicit RecordQueue(std::size_t capacity) : capacity_(capacity) {}

  // Records dropped since the last report of drops.
  std::uint64_t dropped() const { return dropped_; }

  // Appends `record` when it fits. Once records were dropped, it goes in only
  // together with `report` (the caller's record of dropped() drops), which
  // goes first, and only when the two leave the queue at most half full:
  // else the record is dropped as well. A reader that frees a little room at
  // a time so gets one report per stretch of drops, not one per record.
  bool push(std::string_view record, std::string_view report = {});
  // Appends `report` alone, when it fits: the output caught up and no record
  // has come since the drops.
  bool push_report(std::string_view report);

  bool has_pending() const { return head_ < pending_.size(); }
  // Nothing queued and nothing out for writing.
  bool idle() const { return !has_pending() && in_flight_ == 0; }

  // Moves the oldest whole records, at most `limit` bytes unless the first
  // record alone is longer, into `chunk` (replacing what it held). Their
  // bytes keep their room until written() gives it back.
  void take(std::string& chunk, std::size_t limit);
  // `n` bytes of the taken chunk reached the output (or were given up on).
  void written(std::size_t n) { in_flight_ -= n; }

 private:
  bool fits(std::size_t n, std::size_t limit) const;

  const std::size_t capacity_;
  // Records from head_ on are queued; the bytes before it were taken.
  std::string pending_;
  std::size_t head_ = 0;
  std::size_t in_flight_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace ostrel::log
