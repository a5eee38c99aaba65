/*
 * Checks the exact text that quote and string_array produce, then feeds a quoted string back
 * through decode. The round trip ties the writer's escapes to what the reader undoes.
 */
#include <gtest/gtest.h>

#include "json/json.h"

namespace ostrel::json {
namespace {

TEST(JsonQuote, Escapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xaa", "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xaa\""},
      {"a\xff" "b\xc3(\xed\xa0\x80", R"("a\ufffdb\ufffd(\ufffd\ufffd\ufffd")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quote(in), out) << testing::PrintToString(in);
}

TEST(JsonQuote, StringArray) {
  EXPECT_EQ(string_array({}), "[]");
  EXPECT_EQ(string_array({"a"}), R"(["a"])");
  EXPECT_EQ(string_array({"h:1", "", "x<y"}), R"(["h:1","","x\u003cy"])");
}

TEST(JsonQuote, ReadsBackThroughDecode) {
  std::string in;
  // In ascending order no lead byte is followed by a continuation byte, so each byte from 0x80 up
  // is invalid by itself and comes back as its own U+FFFD.
  for (int c = 0; c < 256; ++c) in.push_back(static_cast<char>(c));
  std::string back;
  ASSERT_FALSE(decode("{\"v\":" + quote(in) + "}", Schema().string("v", &back)));
  std::string expected(in.substr(0, 0x80));
  for (int c = 0x80; c < 256; ++c) expected += "\xef\xbf\xbd";
  EXPECT_EQ(back, expected);
}

}  // namespace
}  // namespace ostrel::json
