// What the kernel counts of a test's own TCP connections.
#pragma once

#include <cstdint>
#include <optional>

namespace ostrel::ssh::testing {

// The data segments this process's IPv4 connection to `port` has sent;
// nothing when there is no such connection.
std::optional<std::uint32_t> data_segments_to(int port);

}  // namespace ostrel::ssh::testing
