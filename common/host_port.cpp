/*
 * Splits an address at its last colon into host and port, or returns an Error that quotes the
 * address. An IPv6 host must stand in brackets, which are removed. Neither part is checked
 * further: ":" gives two empty strings, and the port need not be a number.
 */
#include "common/host_port.h"

namespace ostrel::common {

namespace {

Error address_error(std::string_view address, std::string_view why) {
  return Error("address " + std::string(address) + ": " + std::string(why));
}

}  // namespace

std::pair<HostPort, Error> split_host_port(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return {{}, address_error(address, "missing port in address")};
  }
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);

  if (!host.empty() && host.front() == '[') {
    // "[::1]" without a port ends here: its last colon lies inside the brackets, which leaves "[:"
    // as the host.
    if (host.back() != ']') {
      return {{}, address_error(address, "missing ']' in address")};
    }
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) {
      return {{}, address_error(address, "unexpected bracket in address")};
    }
  } else {
    // A bare "::1" splits into ":" and "1", and the colon left in the host gives it away.
    if (host.find(':') != std::string_view::npos) {
      return {{}, address_error(address, "too many colons in address")};
    }
    if (host.find_first_of("[]") != std::string_view::npos) {
      return {{}, address_error(address, "unexpected bracket in address")};
    }
  }
  if (port.find_first_of("[]") != std::string_view::npos) {
    return {{}, address_error(address, "unexpected bracket in address")};
  }
  return {HostPort{std::string(host), std::string(port)}, Error{}};
}

}  // namespace ostrel::common
