/*
 * Writes two metric families through one writer and compares the accumulated text byte for byte,
 * so line order, escaping and number formats are all pinned by a single expected string.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "metrics/exposition.h"

namespace ostrel::metrics {
namespace {

TEST(TextWriter, FamiliesSamplesAndEscapes) {
  TextWriter w;
  w.family("a_total", "counter", "Help with \\ and\nnewline and \"quotes\".");
  // The largest 64-bit value, 2^64 - 1: a detour through double would round it and change the
  // digits.
  w.sample("a_total", {}, std::uint64_t{18446744073709551615u});
  w.sample("a_total", {{"addr", "x\"y\\z\nw"}, {"dir", "in"}}, std::int64_t{-3});
  // The valid pair c3 a9 passes through unchanged, while the stray ff and the cut-off c3 each
  // become ef bf bd, the replacement character.
  w.sample("a_total", {{"addr", "caf\xc3\xa9 \xff\xc3"}}, std::uint64_t{0});
  w.family("g", "gauge", "Gauge.");
  w.sample("g", {}, 0.5);
  w.sample("g", {}, 1e21);
  w.sample("g", {}, 1700000000.25);
  w.sample("g", {}, std::numeric_limits<double>::infinity());
  w.sample("g", {}, -std::numeric_limits<double>::infinity());
  w.sample("g", {}, std::nan(""));
  EXPECT_EQ(w.take(),
            "# HELP a_total Help with \\\\ and\\nnewline and \"quotes\".\n"
            "# TYPE a_total counter\n"
            "a_total 18446744073709551615\n"
            "a_total{addr=\"x\\\"y\\\\z\\nw\",dir=\"in\"} -3\n"
            "a_total{addr=\"caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd\"} 0\n"
            "# HELP g Gauge.\n"
            "# TYPE g gauge\n"
            "g 0.5\n"
            "g 1e+21\n"
            "g 1700000000.25\n"
            "g +Inf\n"
            "g -Inf\n"
            "g NaN\n");
}

}  // namespace
}  // namespace ostrel::metrics
