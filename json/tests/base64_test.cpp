/*
 * Checks the Base64 encoder and decoder against each other and against fixed pairs. Known vectors
 * pin the exact text in both directions, a growing buffer covers lengths and byte values, and a
 * list of malformed texts must fail with no output and a fixed message prefix.
 */
#include <gtest/gtest.h>

#include "json/base64.h"

namespace ostrel::json {
namespace {

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(Base64, KnownVectors) {
  // Plain lengths 0 to 6 cover each padding form twice or more; the last two pairs need the digits
  // '/' and '+'.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"}, {"\xfb\xef", "++8="},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    auto [decoded, err] = base64_decode(encoded);
    EXPECT_FALSE(err) << encoded << ": " << err.message();
    EXPECT_EQ(text_of(decoded), plain);
  }
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  Bytes data;
  for (int i = 0; i < 300; ++i) {
    // The check precedes the push, so round i tests a buffer of exactly i bytes, starting with
    // none.
    auto [decoded, err] = base64_decode(base64_encode(data));
    ASSERT_FALSE(err) << i;
    ASSERT_EQ(decoded, data);
    // As 7 is odd, i * 7 + 3 modulo 256 takes every byte value once in the first 256 rounds.
    data.push_back(static_cast<std::uint8_t>(i * 7 + 3));
  }
}

TEST(Base64, RejectsHostileInput) {
  const std::string hostile[] = {
      "Zg",          // padding missing
      "Zg=",         // padding short
      "Zm9",         // length not a multiple of 4
      "Z===",        // one character is not a byte
      "====",
      "Zg==Zg==",    // padding in the middle
      "Zm=v",        // digit after padding
      "Zh==",        // non-zero trailing bits
      "Zm9=",        // non-zero trailing bits
      "Zm9v\n",      // whitespace
      "Zm 9v",
      "Zm9v-_==",    // URL-safe alphabet
      std::string("Zm9\0", 4),
      "Zm9v\xff\xff\xff\xff",
  };
  for (const auto& text : hostile) {
    auto [decoded, err] = base64_decode(text);
    // PrintToString keeps the NUL and the 0xff bytes readable in a failure report.
    EXPECT_TRUE(err) << testing::PrintToString(text);
    // A rejected text must not hand back the bytes decoded before the error.
    EXPECT_TRUE(decoded.empty());
    EXPECT_TRUE(err.message().starts_with("illegal base64 data at input byte ")) << err.message();
  }
}

}  // namespace
}  // namespace ostrel::json
