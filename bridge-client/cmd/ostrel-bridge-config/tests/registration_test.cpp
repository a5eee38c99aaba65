#include "bridge-client/cmd/ostrel-bridge-config/registration.h"

#include <gtest/gtest.h>

namespace ostrel::setup {
namespace {

TEST(RegistrationRequest, CompactJsonBody) {
  struct Case {
    std::string name, json;
  } cases[] = {
      {"on alpha-1f00ab9c", R"({"name":"on alpha-1f00ab9c"})"},
      {"<b>&", R"({"name":"\u003cb\u003e\u0026"})"},
      {"q\"b\\", R"({"name":"q\"b\\"})"},
      {"bad\xff", R"({"name":"bad\ufffd"})"},
      {"", R"({"name":""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeNewBridgeConfigRequest({c.name}), c.json) << c.name;
}

TEST(RegistrationRequest, HeadersCarryAgentAndBasicCredentials) {
  const HttpPostRequest r = registrationRequest("b1", "Aladdin", "open sesame", "https://reg.example/new");
  EXPECT_EQ(r.url, "https://reg.example/new");
  EXPECT_EQ(r.body, R"({"name":"b1"})");
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.user_agent, "ostrel-bridge/setup/201507-1 (linux/amd64)");
  EXPECT_EQ(r.authorization, "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(r.url.find("Aladdin"), std::string::npos);
}

constexpr const char* kFullConfig =
    R"({"config":{"access_token":"tok","token_secret":"sec","servers":["r1:22","r2:22"]}})";

struct AnswerCase {
  const char* what;
  HttpAnswer answer;
  bool ok;
  Registration want;   // when ok
  std::string error;   // when not ok; empty means "any decoder error"
};

class RegistrationAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(RegistrationAnswer, Reads) {
  const AnswerCase& c = GetParam();
  auto [got, err] = readRegistrationAnswer(c.answer);
  if (c.ok) {
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(got.AccessToken, c.want.AccessToken);
    EXPECT_EQ(got.TokenSecret, c.want.TokenSecret);
    EXPECT_EQ(got.Servers, c.want.Servers);
    return;
  }
  ASSERT_TRUE(err);
  EXPECT_TRUE(got.AccessToken.empty() && got.TokenSecret.empty() && got.Servers.empty());
  if (!c.error.empty()) {
    EXPECT_EQ(err.message(), c.error);
  } else {
    EXPECT_FALSE(err.message().empty());
    EXPECT_EQ(err.message().find("Unexpected http Status Code"), std::string::npos) << err.message();
  }
}

const Registration kFull{"tok", "sec", {"r1:22", "r2:22"}};
const std::string kUnparsable = "server responded with Success but unable to parse response body";

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationAnswer,
    testing::Values(
        AnswerCase{"ok200", {200, "application/json", kFullConfig}, true, kFull, ""},
        AnswerCase{"created201", {201, "", kFullConfig}, true, kFull, ""},
        AnswerCase{"ok299", {299, "text/plain", kFullConfig}, true, kFull, ""},
        AnswerCase{"keysInOtherCase",
                   {200, "", R"({"Config":{"ACCESS_TOKEN":"tok","Token_Secret":"sec","SERVERS":["r1:22","r2:22"]}})"},
                   true, kFull, ""},
        AnswerCase{"emptyObject", {200, "", "{}"}, true, {}, ""},
        AnswerCase{"nullLiteral", {200, "", " null\n"}, true, {}, ""},
        AnswerCase{"emptyBody", {200, "application/json", ""}, false, {}, kUnparsable},
        AnswerCase{"htmlBody", {200, "text/html", "<html>hi</html>"}, false, {}, kUnparsable},
        AnswerCase{"serversNotAList", {200, "", R"({"config":{"servers":"r1:22"}})"}, false, {}, kUnparsable},
        AnswerCase{"trailingValue", {200, "", std::string(kFullConfig) + "{}"}, false, {}, kUnparsable},
        AnswerCase{"jsonError", {400, "application/json", R"({"id":"E12","message":"name taken"})"}, false, {},
                   "name taken"},
        AnswerCase{"halError", {409, "application/json+hal", R"({"message":"no quota"})"}, false, {}, "no quota"},
        AnswerCase{"charsetIsNotExact",
                   {400, "application/json; charset=utf-8", R"({"message":"name taken"})"}, false, {},
                   "Unexpected http Status Code=400"},
        AnswerCase{"html500", {500, "text/html", "<h1>oops</h1>"}, false, {}, "Unexpected http Status Code=500"},
        AnswerCase{"redirectWithoutLocation", {302, "", ""}, false, {}, "Unexpected http Status Code=302"},
        AnswerCase{"brokenJsonError", {400, "application/json", "not json"}, false, {}, ""}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(RegistrationAnswerText, EmptyServiceMessageIsStillAnError) {
  auto [got, err] = readRegistrationAnswer({400, "application/json", R"({"message":""})"});
  EXPECT_TRUE(err);
  EXPECT_EQ(err.message(), "");
}

}  // namespace
}  // namespace ostrel::setup
