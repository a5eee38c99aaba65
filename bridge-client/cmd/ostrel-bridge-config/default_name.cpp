// g++ 12 with the sanitizers and -O2 reports a std::function member inside
// <regex>'s compiled states as maybe-uninitialized; it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "bridge-client/cmd/ostrel-bridge-config/default_name.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "bridge-client/cmd/ostrel-bridge-config/platform.h"
#include "log/log.h"

namespace ostrel::setup {
namespace {

// Searched anywhere in the text. An unescaped "." is any character, so these
// are looser than they look (127x0y0z1/8 is loopback too); names already
// registered depend on exactly this looseness.
const std::regex ifaceRegexp(R"((::1\/\d{1,})|(^fe80::)|(127.0.0.1\/\d{1,}))");
const std::regex ipv4Regexp(R"(\d{1,3}.\d{1,3}.\d{1,3}.\d{1,3})");
const std::regex ipv6Regexp(R"(\:)");

// The buffer is zeroed and gethostname is told of one byte less than it holds, so the text ends in
// a NUL even if a long name is cut. An empty name is returned as it is; defaultBridgeName treats
// it like a missing one.
std::optional<std::string> systemHostName() {
  char buf[256 + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

int prefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  int bits = 0;
  if (mask->sa_family == AF_INET) {
    bits = std::popcount(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
  } else if (mask->sa_family == AF_INET6) {
    for (std::uint8_t b : reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr) bits += std::popcount(b);
  }
  return bits;
}

// Entries without an address or of a family other than IPv4 and IPv6 are skipped, so an empty list
// is a valid result; nothing is returned only when getifaddrs itself fails. The list belongs to
// the caller of getifaddrs and is freed once the loop has copied the texts.
std::optional<std::vector<std::string>> systemInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<std::string> out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const int family = it->ifa_addr->sa_family;
    const void* addr = nullptr;
    if (family == AF_INET) {
      addr = &reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
    } else if (family == AF_INET6) {
      addr = &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(family, addr, text, sizeof text) == nullptr) continue;
    out.push_back(std::string(text) + "/" + std::to_string(prefixLength(it->ifa_netmask)));
  }
  freeifaddrs(list);
  return out;
}

// getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop goes
// on from the bytes already filled.
std::array<std::uint8_t, 4> systemRandomBytes() {
  std::array<std::uint8_t, 4> out{};
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Without randomness two bridges on one machine would share a name.
      std::fputs("cannot read the system's random source\n", stderr);
      std::exit(1);
    }
    got += static_cast<std::size_t>(n);
  }
  return out;
}

std::string systemLabel() { return std::string("system=") + kOsName + "/" + kArchName; }

}  // namespace

// Built on the first call and kept until the program ends, so the reference serves as a default
// argument.
const NameSources& machineNameSources() {
  static const NameSources sources{systemHostName, systemInterfaceAddresses, systemRandomBytes};
  return sources;
}

std::string defaultBridgeNameWithNonce(const NameSources& sources) {
  const auto nonce = sources.random_bytes();
  const std::string label = defaultBridgeName(sources);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  // High half first, with leading zeros kept: the byte 0x0a becomes "0a", so four bytes give eight
  // digits.
  for (std::uint8_t b : nonce) {
    digits.push_back(kHex[b >> 4]);
    digits.push_back(kHex[b & 0x0f]);
  }
  return "on " + label + "-" + digits;
}

std::string defaultBridgeName(const NameSources& sources) {
  if (const auto host = sources.host_name(); host && !host->empty()) {
    // "build7.example.org" gives "build7"; without a dot find returns npos and substr keeps the
    // whole name.
    return host->substr(0, host->find('.'));
  }

  const auto addresses = sources.interface_addresses();
  if (!addresses) return systemLabel();

  std::string chosen;
  for (const std::string& address : *addresses) {
    if (std::regex_search(address, ifaceRegexp)) {
      log::with_field("address", address).debug("ignoring loop/local looking address");
      continue;
    }
    log::with_field("address", address).debug("using address");
    chosen = address.substr(0, address.find('/'));
    break;
  }

  // If every address was skipped, chosen is still empty; neither pattern matches that, and the
  // system label is used.
  if (std::regex_search(chosen, ipv4Regexp)) return "ipv4=" + chosen;
  if (std::regex_search(chosen, ipv6Regexp)) return "ipv6=" + chosen;
  return systemLabel();
}

}  // namespace ostrel::setup
