/*
 * Checks how over-long metric label values are shortened, first on the function alone, then
 * through a series table and through the text writer. A value within the bound must come back
 * unchanged; a longer one becomes a prefix, an ellipsis and a hash. The tests share one helper for
 * that shape and one for UTF-8 validity. Together they expect the result to be repeatable,
 * distinct for distinct values and still valid UTF-8 when written out.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "metrics/bounded_series.h"
#include "metrics/exposition.h"
#include "metrics/label_value.h"

namespace ostrel::metrics {
namespace {

// Decodes rune by rune and stops at the first invalid one; an empty text counts as valid.
bool valid_utf8(std::string_view s) {
  while (!s.empty()) {
    const auto rune = decode_rune(s);
    if (!rune.valid) return false;
    s.remove_prefix(static_cast<std::size_t>(rune.width));
  }
  return true;
}

// The shortened form: a prefix, "…", then 8 lower-case hex digits.
void expect_shortened(const std::string& out, std::string_view expected_prefix) {
  // The ellipsis is 3 bytes in UTF-8. A failed ASSERT leaves this helper alone, not the calling
  // test, but it keeps the substr calls below from running past the end of a short text.
  ASSERT_EQ(out.size(), expected_prefix.size() + 3 + 8) << out;
  EXPECT_EQ(out.substr(0, expected_prefix.size()), expected_prefix);
  EXPECT_EQ(out.substr(expected_prefix.size(), 3), "\u2026");
  EXPECT_EQ(out.find_first_not_of("0123456789abcdef", expected_prefix.size() + 3), std::string::npos) << out;
}

TEST(BoundedLabelValue, ShortValuesStayAndLongOnesKeepAPrefixAndAHash) {
  // Exactly at the bound is still unshortened; the first case below is one byte longer and is cut.
  const std::string at_bound(kMaxLabelValueBytes, 'a');
  EXPECT_EQ(bounded_label_value(at_bound), at_bound);
  EXPECT_EQ(bounded_label_value("[2001:db8::7]:5432"), "[2001:db8::7]:5432");

  struct Case {
    std::string value;
    std::string prefix;  // what the shortened form must start with
  };
  const std::string e_acute = "\xc3\xa9";
  // The order matters: the check after the loop picks the split two-byte sequence by its index, 2.
  const std::vector<Case> cases = {
      {std::string(kMaxLabelValueBytes + 1, 'a'), std::string(kLabelValuePrefixBytes, 'a')},
      {std::string(255 * 1024, 'b'), std::string(kLabelValuePrefixBytes, 'b')},
      // A two-byte sequence across the cut is left out whole.
      {std::string(kLabelValuePrefixBytes - 1, 'c') + e_acute + std::string(200, 'c'),
       std::string(kLabelValuePrefixBytes - 1, 'c')},
      // A malformed byte is one byte: the cut keeps it, the writer replaces it.
      {std::string(kLabelValuePrefixBytes - 1, 'd') + "\xff" + std::string(200, 'd'),
       std::string(kLabelValuePrefixBytes - 1, 'd') + "\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    const std::string out = bounded_label_value(c.value);
    expect_shortened(out, c.prefix);
    EXPECT_EQ(bounded_label_value(c.value), out) << "the same value, the same series";
    // Holds only while the prefix plus 11 bytes fits the bound; otherwise a shortened value would
    // be shortened again.
    EXPECT_EQ(bounded_label_value(out), out) << "a shortened value is within the bound";
  }
  EXPECT_TRUE(valid_utf8(bounded_label_value(cases[2].value)));
}

TEST(BoundedLabelValue, LongValuesWithOnePrefixKeepSeriesOfTheirOwn) {
  struct Counter {
    int value = 0;
    bool in_use() const { return false; }
  };
  BoundedSeries<Counter> series(10, "overflow");
  const std::string common(300, 'x');
  // Both labels are 301 bytes and differ in the last one, far behind the prefix, so the hash alone
  // tells them apart. The first collects 1 + 4 = 5, the second 2.
  series.get(common + "1")->value += 1;
  series.get(common + "2")->value += 2;
  series.get(common + "1")->value += 4;
  std::vector<std::string> labels;
  std::vector<int> values;
  series.for_each([&](std::string_view label, const Counter& c) {
    labels.emplace_back(label);
    values.push_back(c.value);
  });
  // Must stop the test on failure, since two elements are indexed next.
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_NE(labels[0], labels[1]);
  for (const auto& label : labels) expect_shortened(label, std::string(kLabelValuePrefixBytes, 'x'));
  // Sorted so that the test does not depend on the order in which for_each visits the series.
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<int>{2, 5}));
}

TEST(BoundedLabelValue, ExpositionOfAShortenedValueIsEscapedValidUtf8) {
  // Characters the writer escapes and a malformed byte, within the prefix.
  const std::string value = "a\"b\\c\nd\xff" + std::string(500, 'z');
  TextWriter w;
  w.sample("x_total", {{"relay_address", bounded_label_value(value)}}, std::uint64_t{1});
  const std::string text = w.take();
  // The prefix is counted before escaping: 8 source bytes, the malformed one included, and 56 of
  // the z make 64. The writer then turns the malformed byte into U+FFFD, three bytes.
  const std::string start = "x_total{relay_address=\"a\\\"b\\\\c\\nd\xef\xbf\xbd" + std::string(56, 'z') + "\u2026";
  EXPECT_EQ(text.substr(0, start.size()), start) << text;
  EXPECT_TRUE(valid_utf8(text));
  EXPECT_EQ(text.substr(text.size() - 5), "\"} 1\n");
}

}  // namespace
}  // namespace ostrel::metrics
