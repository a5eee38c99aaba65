/*
 * Checks the default bridge name: a label from the host name, or else from the first usable
 * network address, or else from the system name, followed by a random suffix. Most tests replace
 * the three sources with fixed functions, so results do not depend on the machine; one test uses
 * the real sources and checks only the shape. The logging test redirects standard error at
 * descriptor level and compares the lines written during the address walk.
 */
#include "bridge-client/cmd/ostrel-bridge-config/default_name.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "log/log.h"

namespace ostrel::setup {
namespace {

using Addresses = std::optional<std::vector<std::string>>;

// The lambdas capture by value, so the returned sources stay valid after the arguments are gone.
NameSources fakeMachine(std::optional<std::string> host, Addresses addresses,
                        std::array<std::uint8_t, 4> bytes = {0, 0, 0, 0}) {
  return NameSources{[host] { return host; }, [addresses] { return addresses; }, [bytes] { return bytes; }};
}

// The random bytes are drawn before the host name is read, although they come last in the name.
// Each byte gives two digits, so 0x00 appears as "00".
TEST(DefaultName, NonceFollowsTheLabelInDrawOrder) {
  std::vector<std::string> calls;
  NameSources sources{[&] {
                        calls.push_back("host");
                        return std::optional<std::string>("alpha.beta.gamma");
                      },
                      [&] { return Addresses(); },
                      [&] {
                        calls.push_back("random");
                        return std::array<std::uint8_t, 4>{0x1f, 0x00, 0xab, 0x9c};
                      }};
  EXPECT_EQ(defaultBridgeNameWithNonce(sources), "on alpha-1f00ab9c");
  EXPECT_EQ(calls, (std::vector<std::string>{"random", "host"}));
}

// The label ends at the first dot. ".hidden" therefore gives an empty label, which is kept: only a
// missing or wholly empty host name leads to the address walk.
TEST(DefaultName, HostNameLabel) {
  struct Case {
    std::string host, label;
  } cases[] = {
      {"alpha.beta.gamma", "alpha"},
      {"alpha", "alpha"},
      {".hidden", ""},
      {"db-7.", "db-7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(defaultBridgeName(fakeMachine(c.host, std::nullopt)), c.label) << c.host;
  }
  EXPECT_EQ(defaultBridgeNameWithNonce(fakeMachine(".hidden", std::nullopt, {0xff, 0x01, 0x10, 0x00})), "on -ff011000");
}

// The prefix length is cut off the result but takes part in matching: "2001:db8::1/64" is skipped
// because it contains "::1/".
TEST(DefaultName, AddressWalkWhenThereIsNoHostName) {
  struct Case {
    const char* what;
    Addresses addresses;
    std::string label;
  } cases[] = {
      {"skips loopback and link-local", std::vector<std::string>{"127.0.0.1/8", "::1/128", "fe80::a/64", "10.1.2.3/8"},
       "ipv4=10.1.2.3"},
      {"ipv6 after loopback", std::vector<std::string>{"127.0.0.1/8", "2001:db8::5/64"}, "ipv6=2001:db8::5"},
      {"::1/ anywhere counts as loopback", std::vector<std::string>{"2001:db8::1/64", "192.168.1.10/24"},
       "ipv4=192.168.1.10"},
      {"dots of the loopback pattern match any character", std::vector<std::string>{"127x0y0z1/8", "10.0.0.9/8"},
       "ipv4=10.0.0.9"},
      {"fe80 only at the start", std::vector<std::string>{"2001:fe80::7/64"}, "ipv6=2001:fe80::7"},
      {"first usable address wins", std::vector<std::string>{"172.16.0.4/12", "10.0.0.9/8"}, "ipv4=172.16.0.4"},
      {"dots of the ipv4 pattern match any character", std::vector<std::string>{"1a2b3c4/32"}, "ipv4=1a2b3c4"},
      {"neither ipv4 nor ipv6 looking", std::vector<std::string>{"garbage/1"}, "system=linux/amd64"},
      {"only loopback and link-local", std::vector<std::string>{"127.0.0.1/8", "::1/128", "fe80::1/64"},
       "system=linux/amd64"},
      {"no addresses", std::vector<std::string>{}, "system=linux/amd64"},
      {"address list unavailable", std::nullopt, "system=linux/amd64"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(defaultBridgeName(fakeMachine(std::nullopt, c.addresses)), c.label) << c.what;
    EXPECT_EQ(defaultBridgeName(fakeMachine("", c.addresses)), c.label) << c.what << " (empty host name)";
  }
}

// Captures what the process logger writes to standard error.
class StderrCapture {
 public:
  // Flushing first sends earlier output to the real standard error and not into the capture.
  // Descriptor 2 is replaced, so writers that bypass the stdio stream are caught too.
  StderrCapture() {
    std::fflush(stderr);
    saved_ = dup(2);
    file_ = std::tmpfile();
    dup2(fileno(file_), 2);
  }
  // Descriptor 2 must be restored before its saved copy is closed.
  ~StderrCapture() {
    dup2(saved_, 2);
    close(saved_);
    std::fclose(file_);
  }
  std::string text() {
    std::fflush(stderr);
    std::rewind(file_);
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file_)) out.append(buf, n);
    return out;
  }

 private:
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

TEST(DefaultName, AddressWalkLogsAtDebugLevelOnly) {
  const auto machine = fakeMachine(std::nullopt, std::vector<std::string>{"127.0.0.1/8", "::1/128", "10.1.2.3/8", "10.9.9.9/8"});
  auto& logger = log::standard();
  logger.set_terminal(false);
  const log::Level before = logger.level();
  {
    StderrCapture capture;
    defaultBridgeName(machine);
    EXPECT_EQ(capture.text(), "") << "nothing at the default level";
  }
  logger.set_level(log::Level::Debug);
  StderrCapture capture;
  defaultBridgeName(machine);
  // Restored before the assertions, because a failing ASSERT leaves the test at once and would
  // keep debug output on for later tests.
  logger.set_level(before);
  const std::string text = capture.text();

  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_NE(lines[0].find("level=debug msg=\"ignoring loop/local looking address\" address=127.0.0.1/8"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("msg=\"ignoring loop/local looking address\" address=\"::1/128\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("msg=\"using address\" address=10.1.2.3/8"), std::string::npos) << lines[2];
}

// "on <label>-" and 8 lowercase hexadecimal digits.
bool hasNameShape(const std::string& name) {
  // The shortest name has 3 characters for "on ", an empty label, a dash and 8 digits, 12 in all.
  // The dash is counted from the end because the label may hold dashes itself.
  if (name.size() < 12 || !name.starts_with("on ") || name[name.size() - 9] != '-') return false;
  return name.find_first_not_of("0123456789abcdef", name.size() - 8) == std::string::npos;
}

TEST(DefaultName, RealMachineGivesFreshDigitsEachTime) {
  const std::string a = defaultBridgeNameWithNonce();
  const std::string b = defaultBridgeNameWithNonce();
  EXPECT_TRUE(hasNameShape(a)) << a;
  EXPECT_TRUE(hasNameShape(b)) << b;
  // Both names share the label, so only the 8 digits can differ; uniformly random bytes would
  // match by chance once in 2^32 runs.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace ostrel::setup
