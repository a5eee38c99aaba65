/*
 * Checks how the server's identification line is found in a byte stream and how our own is vetted
 * before it is sent. The table cases run a fresh reader over each input twice, whole and one byte
 * at a time, so the result cannot depend on how reads are split. Separate tests cover the limits
 * on what may precede the identification and the stricter rules for our own line.
 */
#include <gtest/gtest.h>

#include "ssh/transport/core/version_exchange.h"

namespace ostrel::ssh {
namespace {

// A case that should succeed ends its input in "PACKETS", the bytes the reader must leave alone; a
// failing case gives a fragment of the error text instead.
struct VersionCase {
  std::string input;
  std::string identification;  // expected, or empty when it must fail
  std::string error_part;
};

class VersionReading : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionReading, ByteByByteAndWhole) {
  const auto& c = GetParam();
  for (bool bytewise : {false, true}) {
    VersionReader r;
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(c.input.data()), c.input.size());
    VersionReader::Status status = VersionReader::Status::NeedMore;
    std::size_t total = 0;
    // The offset moves by what feed() reports as used, not by what was offered, so bytes it leaves
    // unread stay countable. The loop ends at the first status other than NeedMore.
    for (std::size_t off = 0; off < data.size() && status == VersionReader::Status::NeedMore;) {
      std::size_t used = 0;
      status = r.feed(data.subspan(off, bytewise ? 1 : data.size() - off), used);
      off += used;
      total = off;
    }
    if (c.identification.empty()) {
      ASSERT_EQ(status, VersionReader::Status::Failed) << c.input.substr(0, 40);
      EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
    } else {
      ASSERT_EQ(status, VersionReader::Status::Done) << r.error().message();
      EXPECT_EQ(r.identification(), c.identification);
      // Nothing after the identification line is taken: it belongs to the packets.
      EXPECT_EQ(c.input.substr(total), "PACKETS");
    }
  }
}

// The longest line is 8 + 245 + 2 = 255 bytes, and one more letter makes 256 and fails. The NUL
// cases pass an explicit length because a string built from the bare literal would stop at the
// NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionReading,
    ::testing::Values(
        VersionCase{"SSH-2.0-srv_1.0\r\nPACKETS", "SSH-2.0-srv_1.0", ""},
        VersionCase{"SSH-2.0-srv comment here\r\nPACKETS", "SSH-2.0-srv comment here", ""},
        VersionCase{"SSH-1.99-compat\r\nPACKETS", "SSH-1.99-compat", ""},
        VersionCase{"SSH-2.0-lf-only\nPACKETS", "SSH-2.0-lf-only", ""},
        VersionCase{"welcome\r\nplease behave\n\r\nSSH-2.0-x\r\nPACKETS", "SSH-2.0-x", ""},
        // 255 bytes with CR LF is the longest allowed line.
        VersionCase{"SSH-2.0-" + std::string(245, 'a') + "\r\nPACKETS", "SSH-2.0-" + std::string(245, 'a'), ""},
        VersionCase{"SSH-2.0-" + std::string(246, 'a') + "\r\n", "", "longer than 255 bytes"},
        VersionCase{std::string(300, 'x') + "\r\n", "", "longer than 255 bytes"},
        VersionCase{"SSH-1.5-old\r\n", "", "unsupported protocol version"},
        VersionCase{"SSH-2.0-a\tb\r\n", "", "control character"},
        VersionCase{std::string("SSH-2.0-a\0b\r\n", 13), "", "NUL byte"},
        VersionCase{std::string("hi\0there\r\n", 10), "", "NUL byte"}));

TEST(VersionReading, LineAndByteBounds) {
  std::string many;
  // The <= makes one line more than kMaxLines; cutting 3 bytes, one "x\r\n", later leaves exactly
  // kMaxLines.
  for (std::size_t i = 0; i <= VersionReader::kMaxLines; ++i) many += "x\r\n";
  VersionReader r1;
  std::size_t used = 0;
  EXPECT_EQ(r1.feed(std::span(reinterpret_cast<const std::uint8_t*>(many.data()), many.size()), used),
            VersionReader::Status::Failed);
  EXPECT_EQ(r1.error().message(), "ssh: too many lines before the server's identification");

  // The largest number of other lines still admits the identification.
  many.resize(many.size() - 3);
  many += "SSH-2.0-ok\r\n";
  VersionReader r2;
  EXPECT_EQ(r2.feed(std::span(reinterpret_cast<const std::uint8_t*>(many.data()), many.size()), used),
            VersionReader::Status::Done);

  // Each line is 202 bytes, below the 255 limit, so the line length cannot be what fails; the loop
  // stops just past the total allowed.
  std::string bulky;
  while (bulky.size() <= VersionReader::kMaxTotalBytes) bulky += std::string(200, 'y') + "\r\n";
  VersionReader r3;
  EXPECT_EQ(r3.feed(std::span(reinterpret_cast<const std::uint8_t*>(bulky.data()), bulky.size()), used),
            VersionReader::Status::Failed);
  EXPECT_EQ(r3.error().message(), "ssh: too much data before the server's identification");
}

// True means an error here. A server may announce 1.99 but we may not, a line break inside would
// end the line early, and 8 + 250 = 258 bytes is too long even before CR LF.
TEST(VersionReading, OurIdentificationIsChecked) {
  EXPECT_FALSE(check_identification("SSH-2.0-bridge-client-1.5.2-linux-3ca9505-2026-07-20T06:36:11Z"));
  EXPECT_TRUE(check_identification("SSH-1.99-x"));
  EXPECT_TRUE(check_identification("SSH-2.0-with\r\nbreak"));
  EXPECT_TRUE(check_identification("SSH-2.0-" + std::string(250, 'a')));
}

}  // namespace
}  // namespace ostrel::ssh
