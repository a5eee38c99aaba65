#include <gtest/gtest.h>

#include "base/utf8.h"

namespace ostrel {
namespace {

TEST(Utf8, RejectsMalformedSequencesOneByteAtATime) {
  const std::string invalid[] = {
      "\x80",              // lone continuation
      "\xc0\xaf",          // overlong '/'
      "\xe0\x80\xaf",      // overlong
      "\xed\xa0\x80",      // encoded surrogate
      "\xf4\x90\x80\x80",  // past U+10FFFF
      "\xe2\x82",          // truncated
      "\xe2\x28\xa1",      // bad continuation
  };
  for (const auto& s : invalid) {
    const Rune r = decode_rune(s);
    EXPECT_FALSE(r.valid) << testing::PrintToString(s);
    EXPECT_EQ(r.width, 1);
    EXPECT_EQ(r.value, U'\uFFFD');
  }
  const Rune euro = decode_rune("\xe2\x82\xac!");
  EXPECT_TRUE(euro.valid);
  EXPECT_EQ(euro.value, U'\u20AC');
  EXPECT_EQ(euro.width, 3);
  std::string round_trip;
  append_utf8(round_trip, U'\U0001F600');
  EXPECT_EQ(round_trip, "\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace ostrel
