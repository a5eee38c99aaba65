/*
 * Checks the wire encoders and decoders against each other and against fixed byte sequences. The
 * round trip goes from Writer through Reader; the tables then feed hand-written bytes to one side
 * alone, so a mistake shared by both sides cannot cancel out. The malformed cases look at the read
 * position after a failure as well as at the result, and the MessageReader tests look at how one
 * failed field affects the rest of its chain.
 */
#include "ssh/wire/wire.h"

#include <gtest/gtest.h>

namespace ostrel::ssh {
namespace {

TEST(Wire, WriterOutputReadsBackThroughReader) {
  const std::uint8_t blob[] = {1, 2, 3};
  Writer w;
  w.u8(7).u32(0x01020304).u64(0x1122334455667788ULL).boolean(true).string("ssh").string(blob)
      .name_list({"a", "bc"}).mpint(std::vector<std::uint8_t>{0x00, 0x80, 0x01});
  // Strings carry a four-byte length: "ssh" and the blob take 4 + 3 each, and "a,bc" takes 4 + 4.
  // The mpint drops its leading zero, then gets one back because 0x80 has the top bit set, so it
  // takes 4 + 3.
  EXPECT_EQ(w.bytes().size(), 1u + 4 + 8 + 1 + 7 + 7 + 8 + 7);

  Reader r(w.bytes());
  std::uint8_t b = 0;
  std::uint32_t u = 0;
  std::uint64_t q = 0;
  bool flag = false;
  std::string s;
  std::span<const std::uint8_t> view, mp;
  std::vector<std::string> names;
  ASSERT_TRUE(r.u8(b) && r.u32(u) && r.u64(q) && r.boolean(flag) && r.string(s) && r.string(view) &&
              r.name_list(names) && r.mpint(mp));
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(b, 7);
  EXPECT_EQ(u, 0x01020304u);
  EXPECT_EQ(q, 0x1122334455667788ULL);
  EXPECT_TRUE(flag);
  EXPECT_EQ(s, "ssh");
  EXPECT_EQ(std::vector<std::uint8_t>(view.begin(), view.end()), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "bc"}));
  // The padding zero belongs to the encoding and not to the value, so the magnitude comes back
  // without it.
  EXPECT_EQ(std::vector<std::uint8_t>(mp.begin(), mp.end()), (std::vector<std::uint8_t>{0x80, 0x01}));
}

TEST(Wire, MpintEncodingFollowsRfc4251Examples) {
  struct Case {
    std::vector<std::uint8_t> magnitude;
    std::vector<std::uint8_t> wire;
  };
  // Zero, whether given as no bytes or as zero bytes, is written as a bare zero length. 0x80 needs
  // a zero in front, or it would read as negative.
  const Case cases[] = {
      {{}, {0, 0, 0, 0}},
      {{0x00, 0x00}, {0, 0, 0, 0}},
      {{0x09, 0xa3, 0x78, 0xf9, 0xb2, 0xe3, 0x32, 0xa7}, {0, 0, 0, 8, 0x09, 0xa3, 0x78, 0xf9, 0xb2, 0xe3, 0x32, 0xa7}},
      {{0x80}, {0, 0, 0, 2, 0x00, 0x80}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Writer().mpint(c.magnitude).bytes(), c.wire);
  }
}

TEST(Wire, MalformedInputIsRejectedWithoutConsumingIt) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> wire;
    bool (*read)(Reader&);
  };
  const Case cases[] = {
      {"short u32", {0, 0, 1}, [](Reader& r) { std::uint32_t v; return r.u32(v); }},
      {"short u64", {0, 0, 0, 0, 0, 0, 1}, [](Reader& r) { std::uint64_t v; return r.u64(v); }},
      {"string longer than buffer", {0, 0, 0, 5, 'a', 'b'}, [](Reader& r) { std::string v; return r.string(v); }},
      {"huge string length", {0xff, 0xff, 0xff, 0xff, 'a'}, [](Reader& r) { std::string v; return r.string(v); }},
      {"negative mpint", {0, 0, 0, 1, 0x80}, [](Reader& r) { std::span<const std::uint8_t> v; return r.mpint(v); }},
      {"mpint with needless zero", {0, 0, 0, 2, 0x00, 0x7f}, [](Reader& r) { std::span<const std::uint8_t> v; return r.mpint(v); }},
      {"mpint zero written as 00", {0, 0, 0, 1, 0x00}, [](Reader& r) { std::span<const std::uint8_t> v; return r.mpint(v); }},
      {"empty name", {0, 0, 0, 3, 'a', ',', ','}, [](Reader& r) { std::vector<std::string> v; return r.name_list(v); }},
      {"trailing comma", {0, 0, 0, 2, 'a', ','}, [](Reader& r) { std::vector<std::string> v; return r.name_list(v); }},
  };
  for (const auto& c : cases) {
    Reader r(c.wire);
    EXPECT_FALSE(c.read(r)) << c.what;
    // string, mpint and name_list have already moved past the length, or past the whole string,
    // when they reject the input, so this holds only if they put the position back.
    EXPECT_EQ(r.remaining(), c.wire.size()) << c.what;
  }
}

TEST(Wire, NameListIsBounded) {
  std::vector<std::string> names(Reader::kMaxNames, "n");
  Writer ok;
  ok.name_list(names);
  std::vector<std::string> out;
  Reader r1(ok.bytes());
  EXPECT_TRUE(r1.name_list(out));
  EXPECT_EQ(out.size(), Reader::kMaxNames);

  // One name above the limit: the reader has collected 128 and refuses the 129th.
  names.push_back("n");
  Writer too_many;
  too_many.name_list(names);
  Reader r2(too_many.bytes());
  EXPECT_FALSE(r2.name_list(out));

  Writer empty;
  empty.name_list({});
  Reader r3(empty.bytes());
  // out still holds the 128 names of the first read, since the failed one left it alone; the empty
  // list must replace them.
  EXPECT_TRUE(r3.name_list(out));
  EXPECT_TRUE(out.empty());
}

// A message reader holds only when every field fitted and nothing followed
// the last, unless the last field took the rest.
TEST(MessageReader, EndHoldsOnlyForExactlyTheFields) {
  // Takes 25 bytes: 1 + 4 + (4 + 11) + 1 + 4.
  const Bytes message = Writer().u8(98).u32(7).string("exit-status").boolean(false).u32(1).take();
  struct Case {
    const char* what;
    Bytes wire;
    bool ends;
  };
  Bytes trailing = message;
  trailing.push_back(0);
  Bytes wrong_number = message;
  wrong_number[0] = 97;
  const Case cases[] = {
      {"the fields exactly", message, true},
      {"a byte after the last field", trailing, false},
      {"the last field cut short", Bytes(message.begin(), message.end() - 1), false},
      {"another message number", wrong_number, false},
  };
  for (const Case& c : cases) {
    std::uint32_t recipient = 0, status = 0;
    std::string type;
    // Starts as the opposite of the value on the wire, so that a read that stores nothing shows
    // up.
    bool want_reply = true;
    const bool ends =
        MessageReader(c.wire).number(98).u32(recipient).string(type).boolean(want_reply).u32(status).end();
    EXPECT_EQ(ends, c.ends) << c.what;
    if (c.ends) {
      EXPECT_EQ(recipient, 7u);
      EXPECT_EQ(type, "exit-status");
      EXPECT_FALSE(want_reply);
      EXPECT_EQ(status, 1u);
    }
  }

  // Read as a request whose data is the rest, the same bytes always end, and
  // the rest is what followed the fixed fields.
  std::uint32_t recipient = 0;
  std::string type;
  bool want_reply = true;
  std::span<const std::uint8_t> rest;
  EXPECT_TRUE(MessageReader(trailing).number(98).u32(recipient).string(type).boolean(want_reply).rest(rest).end());
  // The four bytes that were read as the status above, then the appended zero.
  EXPECT_EQ(Bytes(rest.begin(), rest.end()), (Bytes{0, 0, 0, 1, 0}));
}

// After a field that does not fit, later fields read nothing: a string cut
// short must not leave its bytes to be taken as the next fields.
TEST(MessageReader, AFailedFieldFailsEveryLaterOne) {
  const Bytes wire = Writer().u32(100).u32(1).u32(2).take();  // a string length past the end, then 8 bytes
  std::span<const std::uint8_t> text, rest;
  std::uint32_t a = 0, b = 0;
  MessageReader r(wire);
  // The failed string read puts the position back to 0, so without the remembered failure a would
  // become 100 and b would become 1.
  EXPECT_FALSE(r.string(text).u32(a).u32(b).end());
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 0u);
  EXPECT_FALSE(MessageReader(wire).string(text).rest(rest).end());
  EXPECT_TRUE(rest.empty());
}

}  // namespace
}  // namespace ostrel::ssh
