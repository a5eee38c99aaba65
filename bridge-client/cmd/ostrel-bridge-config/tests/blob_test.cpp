/*
 * Checks how an initialization blob is decoded and cut into user, password and URL. Most inputs
 * are built by encoding readable text, so the split rules can be tested apart from the base64
 * rules; the tests on line breaks and bad encoding use literal base64 instead. Failures are
 * recognised by the error half of the returned pair.
 */
#include "bridge-client/cmd/ostrel-bridge-config/blob.h"

#include <gtest/gtest.h>

#include <cctype>

#include "json/base64.h"

namespace ostrel::setup {
namespace {

struct SplitCase {
  const char* what;
  std::string decoded;
  std::string user, password, url;
};

class BlobSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(BlobSplit, SplitsAtFirstColonThenFirstAt) {
  const SplitCase& c = GetParam();
  auto [blob, err] = parseConfigBlob(json::base64_encode(c.decoded));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(blob.Username, c.user);
  EXPECT_EQ(blob.Password, c.password);
  EXPECT_EQ(blob.URL, c.url);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlobSplit,
    testing::Values(
        SplitCase{"plain", "user:pass@https://reg.example/v1", "user", "pass", "https://reg.example/v1"},
        SplitCase{"crlf after url", "u:p@https://h/x\r\n", "u", "p", "https://h/x"},
        SplitCase{"mixed line ends after url", "u:p@https://h/x\n\r\n\n", "u", "p", "https://h/x"},
        SplitCase{"line feed inside url kept", "u:p@https://h/\nx", "u", "p", "https://h/\nx"},
        SplitCase{"spaces not trimmed", "u:p@ https://h/x ", "u", "p", " https://h/x "},
        SplitCase{"colon in password", "u:pa:ss@https://h/", "u", "pa:ss", "https://h/"},
        SplitCase{"at before colon belongs to user", "us@er:pw@https://h/", "us@er", "pw", "https://h/"},
        SplitCase{"url holds colon and at", "u:p@https://a:b@h:8443/x", "u", "p", "https://a:b@h:8443/x"},
        SplitCase{"empty parts", ":@", "", "", ""}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores and must be unique, so "crlf
      // after url" becomes "crlf_after_url".
      std::string name = info.param.what;
      for (char& ch : name) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST(Blob, LineBreaksInsideTheBase64AreSkipped) {
  // base64 of "u:p@http://h/a"
  for (const char* text : {"dTpwQGh0dHA6Ly9oL2E=", "dTpwQGh0\ndHA6Ly9o\r\nL2E=\n", "\r\ndTpwQGh0dHA6Ly9oL2E=\r\n"}) {
    auto [blob, err] = parseConfigBlob(text);
    ASSERT_FALSE(err) << text;
    EXPECT_EQ(blob.Username, "u");
    EXPECT_EQ(blob.Password, "p");
    EXPECT_EQ(blob.URL, "http://h/a");
  }
}

// "us@er:pass" fails because its only at sign stands before the colon. The unpadded text has 19
// characters, which is not a multiple of four. Line breaks are skipped in base64, but a space is
// not.
TEST(Blob, Rejects) {
  struct Case {
    const char* what;
    std::string blob;
  } cases[] = {
      {"no colon", json::base64_encode("userpass@https://h/")},
      {"no at after the colon", json::base64_encode("us@er:pass")},
      {"missing padding", "dTpwQGh0dHA6Ly9oL2E"},
      {"not base64", "dTpw*Gh0dHA6Ly9oL2E="},
      {"space inside", "dTpwQGh0 dHA6Ly9oL2E="},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(parseConfigBlob(c.blob).second) << c.what;
  }
}

// The exact text is checked because an omitted -init flag arrives as this empty value.
TEST(Blob, EmptyBlobSaysTheValueIsMissing) {
  auto [blob, err] = parseConfigBlob("");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "init value is missing");
}

}  // namespace
}  // namespace ostrel::setup
