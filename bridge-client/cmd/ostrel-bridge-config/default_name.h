// The default bridge name: which machine the bridge runs on, plus a random
// suffix so that two registrations from one machine get different names.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::setup {

// What the name is made from. The real machine by default; tests pass their own.
struct NameSources {
  // The host name, or nothing when it cannot be read.
  std::function<std::optional<std::string>()> host_name;
  // Every interface address as "address/prefixlen" in the system's order, or
  // nothing when the list cannot be obtained.
  std::function<std::optional<std::vector<std::string>>()> interface_addresses;
  std::function<std::array<std::uint8_t, 4>()> random_bytes;
};

const NameSources& machineNameSources();

// "on <label>-<8 hex digits>". The random bytes are drawn before the label is
// worked out.
std::string defaultBridgeNameWithNonce(const NameSources& sources = machineNameSources());

// The short host name; else "ipv4=..." or "ipv6=..." from the first address that
// does not look like loopback or link-local; else "system=linux/amd64".
std::string defaultBridgeName(const NameSources& sources = machineNameSources());

}  // namespace ostrel::setup
