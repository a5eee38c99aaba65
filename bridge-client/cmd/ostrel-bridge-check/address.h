// The host and port of the "host:port" text the checker dials. The checker
// shares no code with the agent, but both split addresses by one rule and word
// its failures alike; one table of cases (tests/fixtures/host_port_cases.tsv)
// holds the two test suites to it.
#pragma once

#include <string>

namespace ostrel::check {

// A host that holds a colon must come in brackets, which are not kept. On
// failure host and port are empty and `error` reads like
// "address ::1:5432: too many colons in address".
struct Target {
  std::string host;
  std::string port;
  std::string error;
};

Target split_address(const std::string& address);

}  // namespace ostrel::check
