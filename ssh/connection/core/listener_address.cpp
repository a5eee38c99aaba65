/*
 * Converts between a listener's address text and its host and numeric port, adding a strict port
 * check to the general splitter.
 */
#include "ssh/connection/core/listener_address.h"

#include "net/host_port.h"

namespace ostrel::ssh {

std::pair<HostPort, Error> split_host_port(std::string_view address) {
  auto [parts, err] = net::split_host_port(address);
  if (err) return {{}, Error("ssh: " + err.message())};
  // A forwarding request carries the port as a number: digits only, no service names.
  const std::string& port = parts.port;
  std::uint32_t value = 0;
  // Five digits keep an accepted value at 99999 or less, so it cannot overflow; "70000" passes
  // here and fails the range check.
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) {
    digits = digits && c >= '0' && c <= '9';
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (!digits || value > 65535) return {{}, Error("ssh: address " + std::string(address) + ": invalid port")};
  return {{std::move(parts.host), value}, {}};
}

std::string join_host_port(std::string_view host, std::uint32_t port) {
  std::string out;
  // Brackets keep the host's colons apart from the port's: "::1" and 22 give "[::1]:22".
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(std::to_string(port));
}

}  // namespace ostrel::ssh
