// The customer's list of the data sources the agent may dial, whatever the
// relay asks for. One entry a line:
//   db.internal:5432      a host name and a port (names compare as text, in
//   db.internal:*         any case; the name is trusted to resolve where the
//                         customer's DNS says)
//   10.1.2.3:5432         an IPv4 address or block; IPv6 in brackets:
//   10.1.0.0/16:*         [fd00::5]:5432, [fd00::/64]:*
// `#` starts a comment; blank lines are ignored.
//
// An address entry allows an address, never a name as such: a data source
// given as a name passes the command check when an address entry could allow
// it, and then each address it resolves to is checked as it is dialled. So a
// name whose answer changes (DNS rebinding) can only ever reach addresses the
// list allows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ostrel::bridge {

// Far beyond any hand-written list, and small enough to read on the event
// loop without a pause anyone would notice.
inline constexpr std::size_t maxAllowListBytes = 1 << 20;

// An IPv4 address is held as its IPv4-mapped IPv6 form, so that
// "[::ffff:10.0.0.1]" and "10.0.0.1" are the same address to every rule.
using IpAddress = std::array<std::uint8_t, 16>;

// The address an IP literal names; nullopt for anything else, including the
// shorthand forms ("10.1", "0x0a.0.0.1") the system resolver would accept.
std::optional<IpAddress> parseIpLiteral(std::string_view host);

struct AllowEntry {
  std::string name;  // in lower case; empty for an address entry
  IpAddress network{};
  unsigned prefix = 0;                // leading bits of `network` that must match
  std::optional<std::uint16_t> port;  // nullopt: any port
};

class AllowRules {
 public:
  AllowRules() = default;
  explicit AllowRules(std::vector<AllowEntry> entries) : entries_(std::move(entries)) {}

  // The check of a data source text as the relay sent it ("host:port").
  bool admits(std::string_view downstream) const;
  // The check of one address about to be dialled for the data source host
  // text `host`.
  bool permits(std::string_view host, const IpAddress& address, std::uint16_t port) const;

  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<AllowEntry> entries_;
};

struct AllowListParse {
  AllowRules rules;
  Error error;       // set when the text is not a valid list
  std::size_t line = 0;  // the line of the first fault, from 1
};

// Stops at the first fault: a list with one bad line allows nothing.
AllowListParse parseAllowList(std::string_view text);

}  // namespace ostrel::bridge
