#include "bridge-client/allowlist/allow_list.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "net/host_port.h"

namespace ostrel::bridge {

namespace {

// Longest entry text quoted back in an error.
constexpr std::size_t maxQuoted = 80;
// RFC 1035's limit on a whole name.
constexpr std::size_t maxNameLength = 253;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

bool all_of(std::string_view text, const char* allowed) {
  return text.find_first_not_of(allowed) == std::string_view::npos;
}

constexpr const char* digits = "0123456789";

std::optional<IpAddress> parseV4(std::string_view text) {
  if (text.size() > 15 || !all_of(text, "0123456789.")) return std::nullopt;
  const std::string copy(text);
  std::uint8_t raw[4];
  if (::inet_pton(AF_INET, copy.c_str(), raw) != 1) return std::nullopt;
  IpAddress out{};
  out[10] = out[11] = 0xff;
  std::memcpy(out.data() + 12, raw, 4);
  return out;
}

std::optional<IpAddress> parseV6(std::string_view text) {
  if (text.size() > 45 || !all_of(text, "0123456789abcdefABCDEF:.")) return std::nullopt;
  const std::string copy(text);
  IpAddress out{};
  if (::inet_pton(AF_INET6, copy.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

bool matchesPrefix(const IpAddress& a, const IpAddress& network, unsigned prefix) {
  const unsigned whole = prefix / 8, rest = prefix % 8;
  if (std::memcmp(a.data(), network.data(), whole) != 0) return false;
  if (rest == 0) return true;
  const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (network[whole] & mask);
}

// A decimal port from 1 to 65535 with no sign and at most five digits.
std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5 || !all_of(text, digits)) return std::nullopt;
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool isV4Mapped(const IpAddress& a) {
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), mapped, sizeof mapped) == 0;
}

// An IPv4 address is held in its mapped form, which every wide IPv6 block
// ("[::/0]", "[::/64]") would contain. Such a block is about IPv6; an IPv6
// entry reaches IPv4 only when it is itself written in the mapped form
// ("[::ffff:10.0.0.0/104]", "[::ffff:0:0/96]"), as IPv4 entries are held.
bool entryContains(const AllowEntry& e, const IpAddress& a) {
  if (isV4Mapped(a) && !(e.prefix >= 96 && isV4Mapped(e.network))) return false;
  return matchesPrefix(a, e.network, e.prefix);
}

bool portMatches(const AllowEntry& e, std::optional<std::uint16_t> port) { return !e.port || e.port == port; }

std::string quoted(std::string_view entry) {
  if (entry.size() > maxQuoted) return std::string(entry.substr(0, maxQuoted)) + "...";
  return std::string(entry);
}

// "10.0.0.0/8" or "fd00::/8" into the entry's network and prefix.
Error parseBlock(std::string_view text, bool v6, AllowEntry& e) {
  const auto slash = text.find('/');
  const std::string_view addr = text.substr(0, slash);
  auto parsed = v6 ? parseV6(addr) : parseV4(addr);
  if (!parsed) return Error(v6 ? "invalid IPv6 address" : "invalid IPv4 address");
  e.network = *parsed;
  e.prefix = 128;
  if (slash == std::string_view::npos) return Error{};
  const std::string_view bits = text.substr(slash + 1);
  const unsigned most = v6 ? 128 : 32;
  if (bits.empty() || bits.size() > 3 || !all_of(bits, digits) || std::stoul(std::string(bits)) > most) {
    return Error("prefix length must be a number from 0 to " + std::to_string(most));
  }
  e.prefix = static_cast<unsigned>(std::stoul(std::string(bits))) + (v6 ? 0 : 96);
  IpAddress masked{};
  for (unsigned bit = 0; bit < e.prefix; ++bit) masked[bit / 8] |= e.network[bit / 8] & (0x80 >> (bit % 8));
  // A block written with host bits ("10.1.2.3/16") is more likely a slip than
  // a wish; the list refuses it rather than guess which was meant.
  if (masked != e.network) return Error("address has bits set beyond the prefix length");
  return Error{};
}

Error parseEntry(std::string_view text, AllowEntry& e) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error("missing port (write host:port or host:*)");
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (port != "*") {
    e.port = parsePort(port);
    if (!e.port) return Error("port must be a number from 1 to 65535 or *");
  }
  if (host.empty()) return Error("missing host");
  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return Error("missing ']'");
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return Error("brackets are for IPv6 addresses only");
    return parseBlock(host, true, e);
  }
  if (host.find(':') != std::string_view::npos) return Error("an IPv6 address must be in brackets");
  if (host.find('/') != std::string_view::npos || all_of(host, "0123456789.")) return parseBlock(host, false, e);
  if (host.size() > maxNameLength || !all_of(host, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_")) {
    return Error("invalid host name");
  }
  e.name = lower(host);
  return Error{};
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

}  // namespace

std::optional<IpAddress> parseIpLiteral(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return parseV6(host);
  return parseV4(host);
}

bool AllowRules::admits(std::string_view downstream) const {
  auto [target, err] = net::split_host_port(downstream);
  if (err) return false;
  // A service name as the port ("db:postgresql") only meets entries for any port.
  const auto port = parsePort(target.port);
  const auto literal = parseIpLiteral(target.host);
  const std::string name = lower(target.host);
  for (const auto& e : entries_) {
    if (!portMatches(e, port)) continue;
    if (!e.name.empty()) {
      if (!literal && e.name == name) return true;
    } else if (!literal || entryContains(e, *literal)) {
      // A name here waits for its addresses: each is checked when dialled.
      return true;
    }
  }
  return false;
}

bool AllowRules::permits(std::string_view host, const IpAddress& address, std::uint16_t port) const {
  const bool literal = parseIpLiteral(host).has_value();
  const std::string name = lower(host);
  for (const auto& e : entries_) {
    if (!portMatches(e, port)) continue;
    if (!e.name.empty() ? (!literal && e.name == name) : entryContains(e, address)) return true;
  }
  return false;
}

AllowListParse parseAllowList(std::string_view text) {
  AllowListParse out;
  if (text.size() > maxAllowListBytes) {
    out.error = Error("larger than " + std::to_string(maxAllowListBytes) + " bytes");
    return out;
  }
  std::vector<AllowEntry> entries;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    AllowEntry entry;
    Error err = line.find_first_of(" \t") != std::string_view::npos ? Error("one entry a line") : parseEntry(line, entry);
    if (err) {
      out.error = Error(quoted(line) + ": " + err.message());
      out.line = number;
      return out;
    }
    entries.push_back(std::move(entry));
  }
  out.rules = AllowRules(std::move(entries));
  return out;
}

}  // namespace ostrel::bridge
