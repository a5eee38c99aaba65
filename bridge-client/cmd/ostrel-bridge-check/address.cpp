/*
 * Splits "host:port" text by first choosing between the bracketed and the plain form, then
 * checking the port in common; each failure leaves host and port empty and names the address.
 */
#include "bridge-client/cmd/ostrel-bridge-check/address.h"

namespace ostrel::check {

namespace {

Target refuse(const std::string& address, const char* why) { return {"", "", "address " + address + ": " + why}; }

bool has(const std::string& s, char c) { return s.find(c) != std::string::npos; }

}  // namespace

Target split_address(const std::string& address) {
  const auto last_colon = address.rfind(':');
  // An empty address ends here too, which keeps front() below valid.
  if (last_colon == std::string::npos) return refuse(address, "missing port in address");

  std::string host;
  std::string port;
  if (address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string::npos) return refuse(address, "missing ']' in address");
    // "[::1]:5432" has its closing bracket at 4, so three characters from 1 give "::1", and the
    // rest ":5432" gives the port.
    host = address.substr(1, close - 1);
    if (has(host, '[')) return refuse(address, "unexpected '[' in address");
    const std::string rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') {
      return refuse(address, has(rest, ']') ? "unexpected ']' in address" : "missing port in address");
    }
    port = rest.substr(1);
    if (has(port, ':')) return refuse(address, "too many colons in address");
  } else {
    host = address.substr(0, last_colon);
    port = address.substr(last_colon + 1);
    // "::1:5432" was cut at its last colon, leaving "::1" here: without brackets it is ambiguous
    // and refused.
    if (has(host, ':')) return refuse(address, "too many colons in address");
    if (has(host, '[')) return refuse(address, "unexpected '[' in address");
    if (has(host, ']')) return refuse(address, "unexpected ']' in address");
  }
  if (has(port, '[')) return refuse(address, "unexpected '[' in address");
  if (has(port, ']')) return refuse(address, "unexpected ']' in address");
  if (port.empty()) return refuse(address, "missing port in address");
  return {host, port, ""};
}

}  // namespace ostrel::check
