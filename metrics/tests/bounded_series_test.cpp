#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/bounded_series.h"

namespace ostrel::metrics {
namespace {

struct Counter {
  int value = 0;
  bool busy = false;
  bool in_use() const { return busy; }
};

std::vector<std::string> labels(const BoundedSeries<Counter>& set) {
  std::vector<std::string> out;
  set.for_each([&](std::string_view label, const Counter&) { out.emplace_back(label); });
  return out;
}

TEST(BoundedSeries, SameLabelSameSeries) {
  BoundedSeries<Counter> set(3, "overflow");
  set.get("a")->value += 2;
  set.get("a")->value += 3;
  EXPECT_EQ(set.get("a")->value, 5);
  EXPECT_EQ(labels(set), (std::vector<std::string>{"a"}));
}

TEST(BoundedSeries, FullTableDropsTheIdleSeriesHandedOutLeastRecently) {
  BoundedSeries<Counter> set(3, "overflow");
  set.get("a");
  set.get("b")->busy = true;
  set.get("c");
  set.get("a");  // c is now the idle one used least recently
  set.get("d");
  EXPECT_EQ(labels(set), (std::vector<std::string>{"a", "b", "d"}));
}

TEST(BoundedSeries, SeriesInUseAreKeptAndNewLabelsOverflow) {
  BoundedSeries<Counter> set(2, "overflow");
  auto a = set.get("a");
  a->busy = true;
  set.get("b")->busy = true;
  auto c = set.get("c");
  auto d = set.get("d");
  EXPECT_EQ(c, d);  // one shared overflow series
  c->value = 7;
  EXPECT_EQ(labels(set), (std::vector<std::string>{"a", "b", "overflow"}));
  // Once a series is idle again, a new label takes its place.
  a->busy = false;
  auto e = set.get("e");
  EXPECT_NE(e, c);
  EXPECT_EQ(labels(set), (std::vector<std::string>{"b", "e", "overflow"}));
  // A holder of a dropped series still has valid counts.
  a->value = 1;
  EXPECT_EQ(a->value, 1);
}

}  // namespace
}  // namespace ostrel::metrics
