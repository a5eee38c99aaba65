/*
 * Runs whole documents through decode and compares the filled targets or the error text. Tables
 * cover accepted and rejected documents for a flat record; separate tests cover which error wins,
 * what messages may reveal, nested records, key preference and the depth limit. Most tests build
 * their schema from Credentials, whose fields receive the values.
 */
#include <gtest/gtest.h>

#include "json/json.h"

namespace ostrel::json {
namespace {

// The shape of the agent's configuration file.
struct Credentials {
  std::string token;
  std::string secret;
  std::vector<std::string> servers;

  // The schema points at this object's own fields, so the object must stay in place and alive
  // while the schema is used.
  Schema schema() {
    return Schema().string("AccessToken", &token).string("TokenSecret", &secret).string_list("Servers", &servers);
  }
};

// The defaults describe targets that were never set, so a row names only the values it expects to
// change.
struct DecodeCase {
  std::string name;
  std::string text;
  std::string token = "";
  std::string secret = "";
  std::vector<std::string> servers = {};
};

TEST(JsonDecode, AcceptedDocuments) {
  const DecodeCase cases[] = {
      {"exact keys", R"({"AccessToken":"a","TokenSecret":"s","Servers":["h:1","h:2"]})", "a", "s", {"h:1", "h:2"}},
      {"lower-case keys", R"({"accesstoken":"a","tokensecret":"s","servers":["h:1"]})", "a", "s", {"h:1"}},
      {"upper-case keys", R"({"ACCESSTOKEN":"a","TOKENSECRET":"s","SERVERS":[]})", "a", "s"},
      {"empty object", "{}"},
      {"null document", "null"},
      {"surrounding whitespace", " \t\r\n{\"AccessToken\":\"a\"}\n\r\t ", "a"},
      {"later member wins", R"({"AccessToken":"a","accesstoken":"b"})", "b"},
      {"null string ignored", R"({"AccessToken":"a","ACCESSTOKEN":null})", "a"},
      {"null list empties", R"({"Servers":["x"],"servers":null})"},
      {"later list replaces", R"({"Servers":["x","y"],"Servers":["z"]})", "", "", {"z"}},
      {"null element is empty", R"({"Servers":["x",null]})", "", "", {"x", ""}},
      {"unknown members of any type",
       R"({"Extra":{"Servers":5,"a":[1,{"b":null}]},"n":1.5e3,"t":true,"l":[[]],"s":"x","AccessToken":"a"})", "a"},
      {"values kept as they are", R"({"AccessToken":"","Servers":[" h:1 ","not an address",""]})", "", "",
       {" h:1 ", "not an address", ""}},
      {"every escape", R"({"AccessToken":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})",
       "\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80"},
      {"invalid UTF-8 replaced", "{\"AccessToken\":\"a\xff" "b\xc3\"}", "a\xef\xbf\xbd" "b\xef\xbf\xbd"},
      {"lone surrogates replaced", R"({"AccessToken":"\ud800x\udc00\ud83d\u0041"})",
       "\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd" "A"},
      {"escaped quote before surrogate", R"({"AccessToken":"\"\ud800"})", "\"\xef\xbf\xbd"},
  };
  // A fresh Credentials per row keeps one document's values from satisfying the next row's
  // expectations. The later-member rows therefore depend only on order within their own document:
  // "a" and then "b" must leave "b".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Credentials got;
    const Error err = decode(c.text, got.schema());
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(got.token, c.token);
    EXPECT_EQ(got.secret, c.secret);
    EXPECT_EQ(got.servers, c.servers);
  }
}

TEST(JsonDecode, RejectedDocuments) {
  // The second string is a part the message must contain. Rows with just "json: " are malformed
  // text or an out-of-range number, and 1e400 fails even under a key the schema does not know. The
  // type errors must name the JSON type found and the field as the schema spells it, so the key
  // "servers" is reported as Servers.
  const std::pair<std::string, std::string> cases[] = {
      {"", "json: "},
      {"   \n", "json: "},
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {"{}{}", "json: "},
      {"{} x", "json: "},
      {"{,}", "json: "},
      {"{\"AccessToken\":\"a\"", "json: "},
      {"{\"AccessToken\":'a'}", "json: "},
      {"{\"AccessToken\":\"tab\there\"}", "json: "},
      {"{\"a\":1e400}", "json: "},
      {"[]", "cannot unmarshal array into a value of type object"},
      {"\"x\"", "cannot unmarshal string into a value of type object"},
      {"12", "cannot unmarshal number into a value of type object"},
      {"true", "cannot unmarshal bool into a value of type object"},
      {R"({"Servers":"h:1"})", "cannot unmarshal string into field Servers of type array of strings"},
      {R"({"servers":["h:1",5]})", "cannot unmarshal number into an element of field Servers of type string"},
      {R"({"Servers":[["h:1"]]})", "cannot unmarshal array into an element of field Servers of type string"},
      {R"({"AccessToken":5})", "cannot unmarshal number into field AccessToken of type string"},
      {R"({"TokenSecret":{}})", "cannot unmarshal object into field TokenSecret of type string"},
      {R"({"AccessToken":["a"]})", "cannot unmarshal array into field AccessToken of type string"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    Credentials got;
    // The targets are not compared, because a failed decode may already have stored part of the
    // document: in the row with ["h:1",5] the first element is valid.
    const Error err = decode(text, got.schema());
    // Stops here if the document was accepted, as there would be no message to search.
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(expected), std::string::npos) << err.message();
  }
}

// The 5 is already a type error for AccessToken, but the document then breaks off after the comma.
// The syntax error must be the one reported, so a type error cannot be final until the rest of the
// text has been parsed.
TEST(JsonDecode, SyntaxErrorOutranksEarlierTypeError) {
  Credentials got;
  const Error err = decode(R"({"AccessToken":5,)", got.schema());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().find("cannot unmarshal"), std::string::npos) << err.message();
}

// A configuration holds a token secret, and an error message may end up in a log, so parser
// messages must not carry input text. The inputs break in three ways: an unterminated string, an
// unquoted value and a number out of range.
TEST(JsonDecode, SyntaxErrorsDoNotQuoteTheInput) {
  Credentials got;
  // Sharing one target across the inputs does no harm, since only the messages are checked.
  for (const char* text : {R"({"TokenSecret":"s3cr3t-value)", R"({"TokenSecret":s3cr3t})", R"({"x":123456789e999999})"}) {
    const Error err = decode(text, got.schema());
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.message().find("s3cr3t"), std::string::npos) << err.message();
    EXPECT_EQ(err.message().find("123456789"), std::string::npos) << err.message();
  }
}

// The shape of the registration service's answers.
TEST(JsonDecode, NestedRecords) {
  std::string token, secret, message;
  std::vector<std::string> servers;
  const Schema response = Schema().object(
      "config", Schema().string("access_token", &token).string("token_secret", &secret).string_list("servers", &servers));

  // Token_Secret must reach token_secret, so case is ignored inside nested records too, and the
  // unknown "x" after the object is skipped.
  EXPECT_FALSE(decode(R"({"config":{"access_token":"t","Token_Secret":"s","servers":["r:22"]},"x":1})", response));
  EXPECT_EQ(token, "t");
  EXPECT_EQ(secret, "s");
  EXPECT_EQ(servers, std::vector<std::string>{"r:22"});

  // Cleared so that the next two documents, a null object and an empty one, can be seen to set
  // nothing.
  token.clear();
  EXPECT_FALSE(decode(R"({"CONFIG":null})", response));
  EXPECT_FALSE(decode(R"({"Config":{}})", response));
  EXPECT_EQ(token, "");

  const Error err = decode(R"({"config":{"servers":[1]}})", response);
  ASSERT_TRUE(err);
  // The path joins the outer and inner names with a dot, which tells apart equal names at
  // different levels.
  EXPECT_NE(err.message().find("field config.servers"), std::string::npos) << err.message();
  EXPECT_TRUE(decode(R"({"config":"x"})", response));

  const Schema error_body = Schema().string("message", &message);
  EXPECT_FALSE(decode(R"({"id":"bad_request","message":"name taken"})", error_body));
  EXPECT_EQ(message, "name taken");
}

TEST(JsonDecode, ExactKeyPreferredOverCaseInsensitiveMatch) {
  std::string lower, upper;
  const Schema schema = Schema().string("key", &lower).string("KEY", &upper);
  // "KEY" and "key" each go to their exact member. "Key" matches neither exactly and falls to the
  // member added first, so "x" overwrites the "l" stored just before.
  EXPECT_FALSE(decode(R"({"KEY":"u","key":"l","Key":"x"})", schema));
  EXPECT_EQ(upper, "u");
  EXPECT_EQ(lower, "x");  // no exact match: the first member that matches ignoring case
}

TEST(JsonDecode, NestingDepthIsBounded) {
  Credentials got;
  // The outer object counts as one level, so depth - 1 arrays go inside it: 511 for the limit of
  // 512. They sit under a key the schema does not know, so the limit must hold for ignored values
  // as well.
  auto nested = [](int depth) {
    return "{\"x\":" + std::string(static_cast<std::size_t>(depth - 1), '[') +
           std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
  };
  // The limit itself is accepted and one level more is refused, which pins the boundary from both
  // sides.
  EXPECT_FALSE(decode(nested(kMaxDepth), got.schema()));
  const Error err = decode(nested(kMaxDepth + 1), got.schema());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("depth"), std::string::npos) << err.message();
  // The brackets are never closed, so this fails in any case; the point is that decode returns an
  // error instead of exhausting the stack.
  EXPECT_TRUE(decode(std::string(100000, '['), got.schema()));
}

}  // namespace
}  // namespace ostrel::json
