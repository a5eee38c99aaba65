#include <gtest/gtest.h>

#include "base/quote.h"

namespace ostrel {
namespace {

struct QuoteCase {
  std::string in;
  std::string out;
};

TEST(QuoteText, BareOrQuotedInTheFiveEscapeForms) {
  const QuoteCase cases[] = {
      {"", ""},
      {"plain-value_1.2/x@y^z+w", "plain-value_1.2/x@y^z+w"},
      {"127.0.0.1:5432", "\"127.0.0.1:5432\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak\ttab\rcr", "\"line\\nbreak\\ttab\\rcr\""},
      {std::string("nul\0byte", 8), "\"nul\\x00byte\""},
      {"bell\a bs\b ff\f vt\v esc\x1b", "\"bell\\x07 bs\\x08 ff\\x0c vt\\x0b esc\\x1b\""},
      {"del\x7f", "\"del\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},            // printable non-ASCII stays raw
      {"bad\xff\xc3", "\"bad\\xff\\xc3\""},          // invalid UTF-8 byte by byte
      {"\xc2\x85next", "\"\\u0085next\""},           // C1 control
      {"sep\xe2\x80\xa8", "\"sep\\u2028\""},         // line separator
      {"bom\xef\xbb\xbf", "\"bom\\ufeff\""},
      {"no\xc2\xa0" "break", "\"no\\u00a0break\""},     // a space that is not ASCII's
      {"\xf3\xb0\x80\x80", "\"\\xf3\\xb0\\x80\\x80\""},  // past U+FFFF: its bytes
      {"tag\xf3\xa0\x80\x81", "\"tag\\xf3\\xa0\\x80\\x81\""},  // U+E0001, invisible
      {"emoji\xf0\x9f\x98\x80", "\"emoji\xf0\x9f\x98\x80\""},
      {"a=b", "\"a=b\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bare_or_quoted(c.in), c.out) << "input: " << c.in;
  }
}

}  // namespace
}  // namespace ostrel
