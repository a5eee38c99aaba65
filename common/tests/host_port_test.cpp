/*
 * Checks how split_host_port() divides an address into host and port, and the error text it gives
 * for a malformed one.
 */
#include "common/host_port.h"

#include <gtest/gtest.h>

namespace ostrel::common {
namespace {

TEST(SplitHostPort, Table) {
  struct Case {
    const char* address;
    const char* host;
    const char* port;
    const char* error;
  };
  // Brackets are dropped from the host, and a port name stays text. Error rows expect host and
  // port empty. Without brackets "::1:5432" is refused, as its last colon could belong to the
  // address.
  const Case cases[] = {
      {"127.0.0.1:5432", "127.0.0.1", "5432", ""},
      {"db.internal:postgresql", "db.internal", "postgresql", ""},
      {"[::1]:5432", "::1", "5432", ""},
      {"[fe80::1%eth0]:22", "fe80::1%eth0", "22", ""},
      {":80", "", "80", ""},
      {"::1:5432", "", "", "address ::1:5432: too many colons in address"},
      {"localhost", "", "", "address localhost: missing port in address"},
      {"[::1:5432", "", "", "address [::1:5432: missing ']' in address"},
      {"[[::1]]:5432", "", "", "address [[::1]]:5432: unexpected bracket in address"},
      {"1.2.3.4:5]", "", "", "address 1.2.3.4:5]: unexpected bracket in address"},
  };
  for (const auto& c : cases) {
    auto [hp, err] = split_host_port(c.address);
    EXPECT_EQ(err.message(), c.error) << c.address;
    EXPECT_EQ(hp.host, c.host) << c.address;
    EXPECT_EQ(hp.port, c.port) << c.address;
  }
}

}  // namespace
}  // namespace ostrel::common
