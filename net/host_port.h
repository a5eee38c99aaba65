// Splitting "host:port" address texts. The host may be a name, an IPv4
// address or an IPv6 address in square brackets ("[::1]:5432"); the port is
// kept as text, so a service name works as well as a number.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace ostrel::net {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// A host that holds a colon must come in brackets, and the port must not be
// empty. Fails with "address <text>: " and then "missing port in address",
// "too many colons in address", "missing ']' in address", "unexpected '[' in
// address" or "unexpected ']' in address". tests/fixtures/host_port_cases.tsv
// pins the rule and the wording, for the checker's own splitter too.
std::pair<HostPort, Error> split_host_port(std::string_view address);

// The same split for a text that must not be repeated (in a proxy URL without
// its '@', the host may be a user and password): the error is the reason
// alone, "too many colons in address".
std::pair<HostPort, Error> split_host_port_unquoted(std::string_view address);

}  // namespace ostrel::net
