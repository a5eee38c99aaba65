/*
 * Runs each row of a tab-separated table through split_address and compares error, host and port.
 */
#include "bridge-client/cmd/ostrel-bridge-check/address.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::check {
namespace {

// One row of tests/fixtures/host_port_cases.tsv, the table the agent's
// splitter is held to as well.
struct Case {
  std::string address, host, port, error;
};

std::vector<Case> read_cases() {
  std::ifstream in(OSTREL_HOST_PORT_CASES);
  std::vector<Case> cases;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
      const auto tab = line.find('\t', start);
      // Without a further tab the count is huge and substr stops at the end of the line.
      fields.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // Pads a row whose trailing fields are left out, so the four reads below stay in range.
    fields.resize(4);
    cases.push_back({fields[0], fields[1], fields[2], fields[3]});
  }
  return cases;
}

TEST(SplitAddress, SharedAddressTable) {
  const std::vector<Case> cases = read_cases();
  // An unreadable file gives no rows, and the loop would then pass with nothing checked.
  ASSERT_GE(cases.size(), 10u) << "cannot read " << OSTREL_HOST_PORT_CASES;
  for (const Case& c : cases) {
    const Target target = split_address(c.address);
    EXPECT_EQ(target.error, c.error) << c.address;
    EXPECT_EQ(target.host, c.host) << c.address;
    EXPECT_EQ(target.port, c.port) << c.address;
  }
}

}  // namespace
}  // namespace ostrel::check
