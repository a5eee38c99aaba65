/*
 * Splits a "host:port" string into a host and a numeric port, and joins such a pair back into
 * text. Brackets around the host are stripped when splitting and added again when the host holds a
 * colon, so "[::1]:80" becomes "::1" and 80, then joins to the same text.
 */
#include "ssh/listener_address.h"

namespace ostrel::ssh {

namespace {

Error address_error(std::string_view address, std::string_view why) {
  return Error("ssh: address \"" + std::string(address) + "\": " + std::string(why));
}

}  // namespace

std::pair<HostPort, Error> split_host_port(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return {{}, address_error(address, "missing port")};
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // A lone "[" stops here too, because its last character is not ']'. What passes has at least
    // two characters, so size() - 2 cannot wrap.
    if (host.back() != ']') return {{}, address_error(address, "missing ']'")};
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return {{}, address_error(address, "unexpected bracket")};
  } else if (host.find(':') != std::string_view::npos) {
    return {{}, address_error(address, "too many colons")};
  }
  // Five digits give at most 99999, so the sum below cannot overflow. Port 0 is accepted.
  if (port.empty() || port.size() > 5) return {{}, address_error(address, "invalid port")};
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return {{}, address_error(address, "invalid port")};
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return {{}, address_error(address, "invalid port")};
  return {{std::string(host), value}, {}};
}

std::string join_host_port(std::string_view host, std::uint32_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(std::to_string(port));
}

}  // namespace ostrel::ssh
