// Series keyed by one label value, at most `limit` of them. Label values come
// from outside (addresses a server names), so the table is bounded, each
// value in bytes (bounded_label_value) and the values in number: when it is
// full, a new value takes the place of the idle series that was handed out
// least recently; when every series is in use, the new value is counted under
// the overflow series instead.
//
// `Series` tells whether something still refers to it through `in_use()`;
// series in use are never dropped. Series are handed out by shared pointer,
// so a holder's counts stay valid even after the table has let the series go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "metrics/label_value.h"

namespace ostrel::metrics {

template <class Series>
class BoundedSeries {
 public:
  BoundedSeries(std::size_t limit, std::string overflow_label)
      : limit_(limit), overflow_label_(std::move(overflow_label)), overflow_(std::make_shared<Series>()) {}

  // The series of `label` (in its bounded form), made if need be.
  std::shared_ptr<Series> get(std::string_view label) {
    std::string key = bounded_label_value(label);
    const auto tick = ++clock_;
    if (auto it = table_.find(key); it != table_.end()) {
      it->second.last_used = tick;
      return it->second.series;
    }
    if (table_.size() >= limit_ && !drop_longest_idle()) {
      overflowed_ = true;
      return overflow_;
    }
    auto series = std::make_shared<Series>();
    table_.emplace(std::move(key), Entry{series, tick});
    return series;
  }

  // Visits every series in label order, then the overflow series once a value has gone there.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const auto& [label, entry] : table_) visit(std::string_view(label), *entry.series);
    if (overflowed_) visit(std::string_view(overflow_label_), *overflow_);
  }

 private:
  struct Entry {
    std::shared_ptr<Series> series;
    std::uint64_t last_used;
  };

  // Runs only when the table is full and a new label arrives: a scan of at
  // most `limit` entries.
  bool drop_longest_idle() {
    auto victim = table_.end();
    for (auto it = table_.begin(); it != table_.end(); ++it) {
      if (it->second.series->in_use()) continue;
      if (victim == table_.end() || it->second.last_used < victim->second.last_used) victim = it;
    }
    if (victim == table_.end()) return false;
    table_.erase(victim);
    return true;
  }

  std::size_t limit_;
  std::string overflow_label_;
  std::shared_ptr<Series> overflow_;
  bool overflowed_ = false;
  std::uint64_t clock_ = 0;
  std::map<std::string, Entry, std::less<>> table_;
};

}  // namespace ostrel::metrics
