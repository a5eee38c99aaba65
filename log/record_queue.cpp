#include "log/record_queue.h"

namespace ostrel::log {

bool RecordQueue::fits(std::size_t n, std::size_t limit) const {
  return (pending_.size() - head_) + in_flight_ + n <= limit;
}

bool RecordQueue::push(std::string_view record, std::string_view report) {
  const bool needs_report = dropped_ > 0;
  if (needs_report && report.empty()) {
    ++dropped_;
    return false;
  }
  const std::size_t size = record.size() + (needs_report ? report.size() : 0);
  if (!fits(size, needs_report ? capacity_ / 2 : capacity_)) {
    ++dropped_;
    return false;
  }
  if (needs_report) {
    pending_ += report;
    dropped_ = 0;
  }
  pending_ += record;
  return true;
}

bool RecordQueue::push_report(std::string_view report) {
  if (dropped_ == 0 || !fits(report.size(), capacity_)) return false;
  pending_ += report;
  dropped_ = 0;
  return true;
}

void RecordQueue::take(std::string& chunk, std::size_t limit) {
  const std::string_view queued = std::string_view(pending_).substr(head_);
  std::size_t size = queued.size();
  if (size > limit) {
    // Cut after the last record that ends within the limit, or after the
    // first one when it alone is longer.
    std::size_t end = queued.rfind('\n', limit - 1);
    if (end == std::string_view::npos) end = queued.find('\n', limit);
    if (end != std::string_view::npos) size = end + 1;
  }
  chunk.assign(queued.substr(0, size));
  head_ += size;
  in_flight_ += size;
  // The taken front is given back once it is most of the buffer, so that
  // each byte moves a bounded number of times.
  if (head_ == pending_.size()) {
    pending_.clear();
    head_ = 0;
  } else if (head_ > pending_.size() / 2) {
    pending_.erase(0, head_);
    head_ = 0;
  }
}

}  // namespace ostrel::log
