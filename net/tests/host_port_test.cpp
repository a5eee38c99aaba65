#include "net/host_port.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::net {
namespace {

// One row of tests/fixtures/host_port_cases.tsv, the table the checker's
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
      fields.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    fields.resize(4);
    cases.push_back({fields[0], fields[1], fields[2], fields[3]});
  }
  return cases;
}

TEST(SplitHostPort, SharedAddressTable) {
  const std::vector<Case> cases = read_cases();
  ASSERT_GE(cases.size(), 10u) << "cannot read " << OSTREL_HOST_PORT_CASES;
  for (const Case& c : cases) {
    auto [hp, err] = split_host_port(c.address);
    EXPECT_EQ(err.message(), c.error) << c.address;
    EXPECT_EQ(hp.host, c.host) << c.address;
    EXPECT_EQ(hp.port, c.port) << c.address;
  }
}

}  // namespace
}  // namespace ostrel::net
