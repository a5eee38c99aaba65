// The text forms of a remote listener's address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::ssh {

struct HostPort {
  std::string host;  // without brackets
  std::uint32_t port = 0;
};

// Splits "host:port" at the last colon; "[v6]:port" loses its brackets. The
// port must be decimal digits only, 0 to 65535.
std::pair<HostPort, Error> split_host_port(std::string_view address);

// host ":" port, the host in brackets when it contains a colon.
std::string join_host_port(std::string_view host, std::uint32_t port);

}  // namespace ostrel::ssh
