#include "bridge-client/allowlist/allow_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::bridge {
namespace {

const char* const kList = R"(# data sources of the reporting service
db.internal:5432
Cache.Internal:*          # any port
10.1.0.0/16:5432
192.168.7.9:6379
[fd00:1::/64]:5432
[2001:db8::7]:9

)";

TEST(AllowRules, CommandCheckOfDataSourceTexts) {
  auto parsed = parseAllowList(kList);
  ASSERT_FALSE(parsed.error) << parsed.error.message();
  ASSERT_EQ(parsed.rules.size(), 6u);
  struct Case {
    const char* downstream;
    bool admitted;
  };
  const Case cases[] = {
      {"db.internal:5432", true},
      {"DB.INTERNAL:5432", true},          // names compare in any case
      {"db.internal:5433", false},         // other port
      {"db.internal.:5432", true},         // not the listed name, but 10.1/16 may hold its addresses
      {"db.internal:postgresql", false},   // a service name meets only "*" entries
      {"cache.internal:6379", true},
      {"cache.internal:postgresql", true},
      {"10.1.200.3:5432", true},           // inside the block
      {"10.2.0.1:5432", false},
      {"10.1.0.1:22", false},
      {"[::ffff:10.1.0.1]:5432", true},    // the IPv4-mapped form is the same address
      {"192.168.7.9:6379", true},
      {"192.168.7.10:6379", false},
      {"[fd00:1::abcd]:5432", true},
      {"[fd00:2::1]:5432", false},
      {"[2001:db8::7]:9", true},
      {"[2001:DB8::7]:9", true},
      {"some.other.name:5432", true},      // a name may resolve into 10.1/16: its addresses decide at dial
      {"some.other.name:22", false},       // no entry for port 22 could allow it
      {"010.1.0.1:22", false},             // shorthand the resolver reads as 8.1.0.1: a name, no port-22 entry
      {"db.internal", false},
      {"::1:5432", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed.rules.admits(c.downstream), c.admitted) << c.downstream;
}

TEST(AllowRules, DialCheckLooksAtTheAddressActuallyDialled) {
  auto parsed = parseAllowList(kList);
  ASSERT_FALSE(parsed.error);
  struct Case {
    const char* host;
    const char* address;
    std::uint16_t port;
    bool permitted;
  };
  const Case cases[] = {
      {"db.internal", "203.0.113.9", 5432, true},   // a listed name is trusted wherever it resolves
      {"db.internal", "203.0.113.9", 5433, false},
      {"db.internal.", "203.0.113.9", 5432, false}, // names are text: the trailing-dot alias is another name
      {"DB.Internal", "203.0.113.9", 5432, true},
      {"report.corp", "10.1.4.4", 5432, true},      // an unlisted name, resolved inside the block
      {"report.corp", "127.0.0.1", 5432, false},    // ...or rebound outside it
      {"report.corp", "::ffff:10.1.4.4", 5432, true},
      {"10.1.4.4", "10.1.4.4", 5432, true},
      {"db.internal", "fd00:1::1", 5432, true},
      {"x", "fd00:1::1", 5432, true},
      {"x", "fd00:3::1", 5432, false},
  };
  for (const auto& c : cases) {
    auto address = parseIpLiteral(c.address);
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(parsed.rules.permits(c.host, *address, c.port), c.permitted) << c.host << " " << c.address;
  }
}

TEST(AllowRules, IPv6EntriesReachIPv4OnlyInTheMappedForm) {
  struct Case {
    const char* entry;
    const char* address;  // the literal a PLUMB names, also the address dialled
    bool allowed;
  };
  const Case cases[] = {
      // Wide IPv6 blocks are about IPv6, though their bits cover the mapped range.
      {"[::/0]:*", "127.0.0.1", false},
      {"[::/0]:*", "169.254.169.254", false},
      {"[::/0]:*", "::ffff:127.0.0.1", false},
      {"[::/0]:*", "2001:db8::1", true},
      {"[::/80]:*", "10.0.0.1", false},
      {"[::/95]:*", "10.0.0.1", false},
      {"[::/96]:*", "::10.0.0.1", true},  // the deprecated compatible form is plain IPv6
      {"[::/96]:*", "10.0.0.1", false},
      // Written in the mapped form, they reach IPv4.
      {"[::ffff:0:0/96]:*", "127.0.0.1", true},
      {"[::ffff:0:0/96]:*", "::ffff:169.254.169.254", true},
      {"[::ffff:0:0/96]:*", "2001:db8::1", false},
      {"[::ffff:10.0.0.0/104]:*", "10.9.9.9", true},
      {"[::ffff:10.0.0.0/104]:*", "11.0.0.1", false},
      {"[::ffff:10.0.0.7]:*", "10.0.0.7", true},
      {"[::ffff:10.0.0.7]:*", "10.0.0.8", false},
      // IPv4 entries reach the mapped form and nothing else of IPv6.
      {"0.0.0.0/0:*", "::ffff:1.2.3.4", true},
      {"0.0.0.0/0:*", "::1.2.3.4", false},
      {"0.0.0.0/0:*", "::1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " " + c.address);
    auto parsed = parseAllowList(c.entry);
    ASSERT_FALSE(parsed.error) << parsed.error.message();
    const std::string literal = std::string_view(c.address).find(':') != std::string_view::npos
                                    ? "[" + std::string(c.address) + "]"
                                    : std::string(c.address);
    EXPECT_EQ(parsed.rules.admits(literal + ":5432"), c.allowed);
    auto address = parseIpLiteral(c.address);
    ASSERT_TRUE(address);
    EXPECT_EQ(parsed.rules.permits("relay.chosen.name", *address, 5432), c.allowed);
  }
}

TEST(AllowRules, EmptyListAllowsNothing) {
  auto parsed = parseAllowList("# nothing yet\n\n");
  ASSERT_FALSE(parsed.error);
  EXPECT_FALSE(parsed.rules.admits("db.internal:5432"));
  EXPECT_FALSE(parsed.rules.admits("10.0.0.1:5432"));
}

TEST(AllowListParse, HostileAndMistypedListsNameTheirLine) {
  struct Case {
    std::string text;
    std::size_t line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"db:5432\nfd00::1:5432\n", 2, "fd00::1:5432: an IPv6 address must be in brackets"},
      {"db\n", 1, "db: missing port (write host:port or host:*)"},
      {"db:0\n", 1, "db:0: port must be a number from 1 to 65535 or *"},
      {"db:65536\n", 1, "db:65536: port must be a number from 1 to 65535 or *"},
      {"db:+5\n", 1, "db:+5: port must be a number from 1 to 65535 or *"},
      {"db:\n", 1, "db:: port must be a number from 1 to 65535 or *"},
      {":5432\n", 1, ":5432: missing host"},
      {"db 5432\n", 1, "db 5432: one entry a line"},
      {"a:1 b:2\n", 1, "a:1 b:2: one entry a line"},
      {"\n\n10.0.0.0/33:1\n", 3, "10.0.0.0/33:1: prefix length must be a number from 0 to 32"},
      {"10.0.0.0/:1\n", 1, "10.0.0.0/:1: prefix length must be a number from 0 to 32"},
      {"10.1.2.3/16:1\n", 1, "10.1.2.3/16:1: address has bits set beyond the prefix length"},
      {"[fd00::/129]:1\n", 1, "[fd00::/129]:1: prefix length must be a number from 0 to 128"},
      {"10.0.0:1\n", 1, "10.0.0:1: invalid IPv4 address"},
      {"010.0.0.1:1\n", 1, "010.0.0.1:1: invalid IPv4 address"},
      {"256.0.0.1:1\n", 1, "256.0.0.1:1: invalid IPv4 address"},
      {"[10.0.0.1]:1\n", 1, "[10.0.0.1]:1: brackets are for IPv6 addresses only"},
      {"[fd00::1:1\n", 1, "[fd00::1:1: missing ']'"},
      {"[fd00::g]:1\n", 1, "[fd00::g]:1: invalid IPv6 address"},
      {"db\x01.internal:1\n", 1, "db\x01.internal:1: invalid host name"},
      {"d\xc3\xa9.internal:1\n", 1, "d\xc3\xa9.internal:1: invalid host name"},
      {std::string(300, 'a') + ":1\n", 1, std::string(80, 'a') + "...: invalid host name"},
      {std::string(maxAllowListBytes + 1, '#'), 0, "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto parsed = parseAllowList(c.text);
    EXPECT_EQ(parsed.error.message(), c.error) << c.text.substr(0, 40);
    EXPECT_EQ(parsed.line, c.line) << c.text.substr(0, 40);
    EXPECT_EQ(parsed.rules.size(), 0u);
  }
}

TEST(AllowListParse, AcceptsWhitespaceCommentsAndCarriageReturns) {
  auto parsed = parseAllowList("  db:5432\t# primary\r\n\t\r\n[::1]:*\r\n0.0.0.0/0:443");
  ASSERT_FALSE(parsed.error) << parsed.error.message();
  EXPECT_EQ(parsed.rules.size(), 3u);
  EXPECT_TRUE(parsed.rules.admits("db:5432"));
  EXPECT_TRUE(parsed.rules.admits("[::1]:1"));
  EXPECT_TRUE(parsed.rules.admits("8.8.8.8:443"));
  EXPECT_FALSE(parsed.rules.admits("[2001:db8::1]:443"));  // an IPv4 block holds no IPv6 address
}

}  // namespace
}  // namespace ostrel::bridge
