/*
 * Splits an address text into host and port with one internal routine that works on views and
 * reports failure as a fixed reason. The two public functions differ only in the error they build
 * from that reason: one quotes the address, the other leaves it out.
 */
#include "net/host_port.h"

#include <utility>

namespace ostrel::net {

namespace {

Error address_error(std::string_view address, std::string_view why) {
  return Error("address " + std::string(address) + ": " + std::string(why));
}

bool has(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

// A host that holds a colon must come in brackets: "::1:5432" could be read
// more than one way, so it is refused rather than guessed at. The reason is
// null when the split succeeds.
std::pair<HostPort, const char*> split(std::string_view address) {
  // Finding a colon also proves the address is not empty, which front() below needs.
  const auto last_colon = address.rfind(':');
  if (last_colon == std::string_view::npos) {
    return {{}, "missing port in address"};
  }
  std::string_view host;
  std::string_view port;
  if (address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) {
      return {{}, "missing ']' in address"};
    }
    // For "[::1]:5432" the bracket closes at index 4: the host is the 3 characters from index 1,
    // "::1", and the rest is ":5432".
    host = address.substr(1, close - 1);
    const std::string_view rest = address.substr(close + 1);
    if (has(host, '[')) {
      return {{}, "unexpected '[' in address"};
    }
    if (rest.empty() || rest.front() != ':') {
      // "[::1]" lacks a port, while "[::1]]:5" has a stray bracket.
      return {{}, has(rest, ']') ? "unexpected ']' in address" : "missing port in address"};
    }
    port = rest.substr(1);
    if (has(port, ':')) {
      return {{}, "too many colons in address"};
    }
  } else {
    host = address.substr(0, last_colon);
    port = address.substr(last_colon + 1);
    // "::1:5432" splits at its last colon and leaves "::1" as host, which is refused here.
    if (has(host, ':')) {
      return {{}, "too many colons in address"};
    }
    if (has(host, '[')) {
      return {{}, "unexpected '[' in address"};
    }
    if (has(host, ']')) {
      return {{}, "unexpected ']' in address"};
    }
  }
  // Shared by both branches, as neither has looked for brackets in the port.
  if (has(port, '[')) {
    return {{}, "unexpected '[' in address"};
  }
  if (has(port, ']')) {
    return {{}, "unexpected ']' in address"};
  }
  if (port.empty()) {
    return {{}, "missing port in address"};
  }
  // An empty host passes: ":80" gives "" and "80", so callers that need a host must check for it.
  return {HostPort{std::string(host), std::string(port)}, nullptr};
}

}  // namespace

std::pair<HostPort, Error> split_host_port(std::string_view address) {
  auto [split_address, why] = split(address);
  if (why) return {{}, address_error(address, why)};
  return {std::move(split_address), Error{}};
}

std::pair<HostPort, Error> split_host_port_unquoted(std::string_view address) {
  auto [split_address, why] = split(address);
  if (why) return {{}, Error(why)};
  return {std::move(split_address), Error{}};
}

}  // namespace ostrel::net
