/*
 * Runs tables of raw bytes through the quoting of log values and the UTF-8 coding, comparing exact
 * results. Quoting goes through log_value_text, which chooses the bare or the quoted form itself.
 * Decoding is checked on decode_rune directly, since value, width and validity do not show in
 * quoted text.
 */
#include <gtest/gtest.h>

#include "log/quote.h"
#include "log/utf8.h"

namespace ostrel::log {
namespace {

struct QuoteCase {
  std::string in;
  std::string out;
};

TEST(LogValueText, BareOrQuoted) {
  // The NUL case gives its length, 3 + 1 + 4 = 8 bytes, because a plain literal would end at the
  // NUL. The no-break space case is two literals because a hex escape runs on through hex digits
  // and would swallow the b.
  const QuoteCase cases[] = {
      {"", ""},
      {"plain-value_1.2/x@y^z+w", "plain-value_1.2/x@y^z+w"},
      {"127.0.0.1:5432", "\"127.0.0.1:5432\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak\ttab\rcr", "\"line\\nbreak\\ttab\\rcr\""},
      {std::string("nul\0byte", 8), "\"nul\\x00byte\""},
      {"bell\a\b\f\v", "\"bell\\a\\b\\f\\v\""},
      {"del\x7f", "\"del\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},            // printable non-ASCII stays raw
      {"bad\xff\xc3", "\"bad\\xff\\xc3\""},          // invalid UTF-8 byte by byte
      {"\xc2\x85next", "\"\\u0085next\""},           // C1 control
      {"sep\xe2\x80\xa8", "\"sep\\u2028\""},         // line separator
      {"bom\xef\xbb\xbf", "\"bom\\ufeff\""},
      {"no\xc2\xa0" "break", "\"no\\u00a0break\""},     // a space that is not ASCII's
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},       // supplementary private use
      {"emoji\xf0\x9f\x98\x80", "\"emoji\xf0\x9f\x98\x80\""},
      {"a=b", "\"a=b\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_value_text(c.in), c.out) << "input: " << c.in;
  }
}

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
    // A width of 1 lets a caller skip just the bad byte and try again at the next one.
    EXPECT_EQ(r.width, 1);
    EXPECT_EQ(r.value, U'\uFFFD');
  }
  // The three bytes add up to 0x2000 + 0x80 + 0x2C = 0x20AC; the '!' behind them must not count in
  // the width.
  const Rune euro = decode_rune("\xe2\x82\xac!");
  EXPECT_TRUE(euro.valid);
  EXPECT_EQ(euro.value, U'\u20AC');
  EXPECT_EQ(euro.width, 3);
  std::string round_trip;
  append_utf8(round_trip, U'\U0001F600');
  EXPECT_EQ(round_trip, "\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace ostrel::log
