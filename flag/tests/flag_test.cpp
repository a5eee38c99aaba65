/*
 * Checks the flag parser and its usage listing through the public interface. A table runs argument
 * lists against a fresh set of three flags and compares the outcome, the variables, the leftover
 * arguments and the first line of the diagnostics. The other tests cover a flag named help, the
 * defaults stored at registration and the exact text of several listings, where order, quoting and
 * indentation all count.
 */
#include "flag/flag.h"

#include <gtest/gtest.h>

namespace ostrel::flag {
namespace {

using Outcome = FlagSet::Outcome;

// The fields after outcome default to what the variables hold when no flag is given, so a row
// needs to go only as far as the last field that differs. These defaults have to match the ones
// registered in Targets, or rows that leave them out would fail.
struct ParseCase {
  std::vector<std::string> args;
  Outcome outcome;
  bool test = false;
  std::string config = "/default.json";
  std::int64_t port = 0;
  std::vector<std::string> rest = {};
  std::string first_line = "";  // of the diagnostics; for Help the usage heading
};

// Keeps the flags together with the variables they write to, so the pointers inside set stay valid
// as long as set itself. A copy would still write to the variables of the original.
class Targets {
 public:
  Targets() {
    set.Bool(&test, "test", false, "test configuration");
    set.String(&config, "config", "/default.json", "path to bridge.json");
    set.Int(&port, "port", 0, "data source port number");
  }
  // Has no initializer: the constructor body gives it its first value by registering the flag, at
  // a point where set, though declared last, is already built.
  bool test;
  std::string config;
  std::int64_t port;
  FlagSet set{"prog"};
};

TEST(FlagParse, Table) {
  // Failing rows state the variables too, because parse() undoes nothing: in "-test -help" test is
  // already true when Help is returned. In "--help -nope" the walk stops before the unknown flag
  // is seen. Of a repeated flag the last value stays, so "-test=T -test=0" ends as false. The
  // negative range reaches 0x8000000000000000 in magnitude, so "-0x8000000000000001" is just one
  // too far.
  const ParseCase cases[] = {
      {{}, Outcome::Ok},
      {{"-test"}, Outcome::Ok, true},
      {{"--test"}, Outcome::Ok, true},
      {{"-test=false"}, Outcome::Ok, false},
      {{"-test=T", "-test=0"}, Outcome::Ok, false},
      {{"-test", "false"}, Outcome::Ok, true, "/default.json", 0, {"false"}},
      {{"-config", "/a.json"}, Outcome::Ok, false, "/a.json"},
      {{"--config=/b.json", "-config=/c.json"}, Outcome::Ok, false, "/c.json"},
      {{"-config="}, Outcome::Ok, false, ""},
      {{"-config", "-test"}, Outcome::Ok, false, "-test"},  // the value may look like a flag
      {{"-config=a=b"}, Outcome::Ok, false, "a=b"},
      {{"-port=5432"}, Outcome::Ok, false, "/default.json", 5432},
      {{"-port", "0x1F"}, Outcome::Ok, false, "/default.json", 31},
      {{"-port=0o17"}, Outcome::Ok, false, "/default.json", 15},
      {{"-port=017"}, Outcome::Ok, false, "/default.json", 15},
      {{"-port=0b101"}, Outcome::Ok, false, "/default.json", 5},
      {{"-port=-12"}, Outcome::Ok, false, "/default.json", -12},
      {{"-port=+0"}, Outcome::Ok, false, "/default.json", 0},
      {{"-port=9223372036854775807"}, Outcome::Ok, false, "/default.json", INT64_MAX},
      {{"-port=-9223372036854775808"}, Outcome::Ok, false, "/default.json", INT64_MIN},
      {{"-test", "run", "-port=1"}, Outcome::Ok, true, "/default.json", 0, {"run", "-port=1"}},
      {{"-", "-test"}, Outcome::Ok, false, "/default.json", 0, {"-", "-test"}},
      {{"--", "-test"}, Outcome::Ok, false, "/default.json", 0, {"-test"}},
      {{"-test", "--", "--"}, Outcome::Ok, true, "/default.json", 0, {"--"}},
      {{"-h"}, Outcome::Help, false, "/default.json", 0, {}, "Usage of prog:"},
      {{"--help", "-nope"}, Outcome::Help, false, "/default.json", 0, {}, "Usage of prog:"},
      {{"-test", "-help"}, Outcome::Help, true, "/default.json", 0, {}, "Usage of prog:"},
      {{"-nope"}, Outcome::Invalid, false, "/default.json", 0, {}, "flag provided but not defined: -nope"},
      {{"-nope=1"}, Outcome::Invalid, false, "/default.json", 0, {}, "flag provided but not defined: -nope"},
      {{"-config"}, Outcome::Invalid, false, "/default.json", 0, {}, "flag needs an argument: -config"},
      {{"-port"}, Outcome::Invalid, false, "/default.json", 0, {}, "flag needs an argument: -port"},
      {{"-test=yes"}, Outcome::Invalid, false, "/default.json", 0, {},
       "invalid boolean value \"yes\" for -test: parse error"},
      {{"-test="}, Outcome::Invalid, false, "/default.json", 0, {},
       "invalid boolean value \"\" for -test: parse error"},
      {{"-port=12a"}, Outcome::Invalid, false, "/default.json", 0, {},
       "invalid value \"12a\" for flag -port: parse error"},
      {{"-port=08"}, Outcome::Invalid, false, "/default.json", 0, {},
       "invalid value \"08\" for flag -port: parse error"},
      {{"-port=0x"}, Outcome::Invalid, false, "/default.json", 0, {},
       "invalid value \"0x\" for flag -port: parse error"},
      {{"-port="}, Outcome::Invalid, false, "/default.json", 0, {},
       "invalid value \"\" for flag -port: parse error"},
      {{"-port=1_000"}, Outcome::Invalid, false, "/default.json", 0, {},
       "invalid value \"1_000\" for flag -port: parse error"},
      {{"-port=9223372036854775808"}, Outcome::Invalid, false, "/default.json", 0, {},
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-port=-0x8000000000000001"}, Outcome::Invalid, false, "/default.json", 0, {},
       "invalid value \"-0x8000000000000001\" for flag -port: value out of range"},
      {{"-port=\t"}, Outcome::Invalid, false, "/default.json", 0, {},
       "invalid value \"\\t\" for flag -port: parse error"},
      {{"---test"}, Outcome::Invalid, false, "/default.json", 0, {}, "bad flag syntax: ---test"},
      {{"-=x"}, Outcome::Invalid, false, "/default.json", 0, {}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Built anew for each row, so no value or leftover argument carries over from the row before.
    Targets t;
    // A marker that shows whether parse() wrote here: on Ok the text must be left alone.
    std::string diagnostics = "unset";
    EXPECT_EQ(t.set.parse(c.args, diagnostics), c.outcome);
    EXPECT_EQ(t.test, c.test);
    EXPECT_EQ(t.config, c.config);
    EXPECT_EQ(t.port, c.port);
    if (c.outcome == Outcome::Ok) {
      EXPECT_EQ(t.set.rest(), c.rest);
      EXPECT_EQ(diagnostics, "unset");
    } else {
      // Cut at the first newline, which leaves the complaint for Invalid and the usage heading for
      // Help.
      EXPECT_EQ(diagnostics.substr(0, diagnostics.find('\n')), c.first_line);
      // The complaint (if any) is followed by the whole usage text.
      EXPECT_TRUE(diagnostics.ends_with(t.set.usage())) << diagnostics;
    }
  }
}

// The built-in help answers only to names that are not registered. Here -help sets the variable,
// while -h, which has no flag of its own, still asks for the usage.
TEST(FlagParse, FlagNamedHelpIsAnOrdinaryFlag) {
  bool help = false;
  FlagSet set("prog");
  set.Bool(&help, "help", false, "own help");
  std::string diagnostics;
  EXPECT_EQ(set.parse({"-help"}, diagnostics), Outcome::Ok);
  EXPECT_TRUE(help);
  EXPECT_EQ(set.parse({"-h"}, diagnostics), Outcome::Help);
}

// No parse() runs here. Each variable starts with a value other than its default, so the checks
// pass only if registration itself wrote it.
TEST(FlagParse, RegistrationStoresDefaults) {
  bool b = false;
  std::string s;
  std::int64_t n = 0;
  FlagSet set("prog");
  set.Bool(&b, "b", true, "");
  set.String(&s, "s", "x", "");
  set.Int(&n, "n", -3, "");
  EXPECT_TRUE(b);
  EXPECT_EQ(s, "x");
  EXPECT_EQ(n, -3);
}

// The flags are registered as test, config, debug but listed as config, debug, test, because the
// listing follows the sorted map. A boolean shows no type word, and a false default is not
// mentioned.
TEST(FlagUsage, AgentListing) {
  bool test = false, debug = false;
  std::string config;
  FlagSet set("/usr/bin/ostrel-bridge");
  set.Bool(&test, "test", false, "test configuration");
  set.String(&config, "config", "/opt/ostrel/bridge/conf/bridge.json", "path to bridge.json");
  set.Bool(&debug, "debug", false, "more logging");
  EXPECT_EQ(set.usage(),
            "Usage of /usr/bin/ostrel-bridge:\n"
            "  -config string\n"
            "    \tpath to bridge.json (default \"/opt/ostrel/bridge/conf/bridge.json\")\n"
            "  -debug\n"
            "    \tmore logging\n"
            "  -test\n"
            "    \ttest configuration\n");
}

// An empty string and a 0 count as nothing to show, so neither entry ends in a default, though
// both still name their type.
TEST(FlagUsage, CheckerListing) {
  std::string host;
  std::int64_t port = 0;
  FlagSet set("ostrel-bridge-check");
  set.String(&host, "host", "", "data source host name or ip address");
  set.Int(&port, "port", 0, "data source port number");
  EXPECT_EQ(set.defaults(),
            "  -host string\n"
            "    \tdata source host name or ip address\n"
            "  -port int\n"
            "    \tdata source port number\n");
  // The usage is the heading followed directly by the defaults, with nothing between or after
  // them.
  EXPECT_EQ(set.usage(), "Usage of ostrel-bridge-check:\n" + set.defaults());
}

// A default of true is shown, and without the quotes that a string default gets. Names with the
// same first letter sort by the next one, so save-config comes before show-config.
TEST(FlagUsage, SetupToolListing) {
  std::string name, blob, path;
  bool replace = false, save = false, show = false;
  FlagSet set("./ostrel-bridge-config");
  set.String(&name, "name", "db-host-1a2b3c4d", "name for this bridge");
  set.String(&blob, "init", "", "initialization blob");
  set.Bool(&replace, "replace", false, "overwrite configuration file if it already exists");
  set.String(&path, "config-file", "/opt/ostrel/bridge/conf/bridge.json", "path/to/write/bridge.json");
  set.Bool(&save, "save-config", true, "write configuration to file");
  set.Bool(&show, "show-config", false, "show configuration on screen");
  EXPECT_EQ(set.usage(),
            "Usage of ./ostrel-bridge-config:\n"
            "  -config-file string\n"
            "    \tpath/to/write/bridge.json (default \"/opt/ostrel/bridge/conf/bridge.json\")\n"
            "  -init string\n"
            "    \tinitialization blob\n"
            "  -name string\n"
            "    \tname for this bridge (default \"db-host-1a2b3c4d\")\n"
            "  -replace\n"
            "    \toverwrite configuration file if it already exists\n"
            "  -save-config\n"
            "    \twrite configuration to file (default true)\n"
            "  -show-config\n"
            "    \tshow configuration on screen\n");
}

// A newline in the usage text breaks the line and gets the indent, while a newline in a default is
// escaped by the quoting and stays on its line. A number is shown without quotes, sign included.
TEST(FlagUsage, DefaultsQuotedAndMultiLineUsageIndented) {
  std::string s;
  std::int64_t n = 0;
  FlagSet set("p");
  // The default holds two quotes, a backslash and a newline, and the listing shows each of these
  // as a two-character escape inside the outer quotes.
  set.String(&s, "s", "say \"hi\"\\\n", "first line\nsecond line");
  set.Int(&n, "n", -5, "count");
  EXPECT_EQ(set.defaults(),
            "  -n int\n"
            "    \tcount (default -5)\n"
            "  -s string\n"
            "    \tfirst line\n"
            "    \tsecond line (default \"say \\\"hi\\\"\\\\\\n\")\n");
}

}  // namespace
}  // namespace ostrel::flag
