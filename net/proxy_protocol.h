// What a relay link says to an HTTP or SOCKS5 proxy, and how the proxy's
// answers are read: the proxy URL, the bypass list, the CONNECT exchange and
// the SOCKS5 exchange (RFC 1928, RFC 1929). Bytes in, bytes out, no sockets;
// every parser is bounded and fails with a message instead of guessing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ostrel::net {

// Longest reply head (status line and headers) taken from an HTTP proxy:
// real ones send a few hundred bytes.
inline constexpr std::size_t maxProxyReplyHead = 16 * 1024;

enum class ProxyScheme { Http, Socks5, Socks5h };

struct ProxyUrl {
  ProxyScheme scheme = ProxyScheme::Http;
  std::string host;  // without brackets
  std::string port;  // decimal
  bool has_credentials = false;
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded
  // The URL as it may be logged: the password replaced.
  std::string redacted;
  // host:port, the host in brackets when it contains a colon.
  std::string address() const;
};

// "http://[user[:password]@]host[:port]", "socks5://..." or "socks5h://...";
// the port defaults to 80 for http and 1080 for SOCKS5. The error never
// repeats the user or password, nor any of the text where they could be.
std::pair<ProxyUrl, Error> parse_proxy_url(std::string_view url);

// Whether `host` is named by the comma-separated list: an exact host (any
// case), ".suffix" for every name under a domain and the domain itself, or
// "*" for every host.
bool bypasses_proxy(std::string_view no_proxy, std::string_view host);

// Refuses a relay address that would say more to a proxy than its name: a
// control character or a space, put in the CONNECT line, starts a header line
// of its own (and a SOCKS5 proxy would be given the same bytes as a name).
// The error quotes the address with those characters replaced.
Error check_proxy_target(std::string_view target);

// The CONNECT request for "host:port" (brackets around an IPv6 host), which
// check_proxy_target accepted, with Basic credentials when the URL has them.
std::string http_connect_request(std::string_view target, const ProxyUrl& proxy);

// Whether the bytes read so far end with the blank line that closes a reply
// head. A line may end in CRLF or in a bare LF, which HTTP parsers generally
// accept (RFC 9112, 2.2): a proxy that sends one gets its answer read at
// once instead of being waited on until the time limit.
bool http_head_complete(std::string_view head);

// Whether a complete head is an interim (1xx) reply, after which the final
// reply follows. Not 101: a switch to another protocol ends the exchange and
// is a refusal of the tunnel.
bool http_interim_reply(std::string_view head);

// The meaning of a complete final reply head: success for a 2xx status, else
// "proxy refused CONNECT: 403 Forbidden", "proxy authentication failed" and
// the like.
Error http_connect_outcome(std::string_view head, bool sent_credentials);

// SOCKS5, in the order the exchange runs.
std::vector<std::uint8_t> socks5_greeting(bool with_password);
// The method the proxy chose, checked against what was offered.
Error socks5_method_outcome(std::span<const std::uint8_t, 2> reply, bool with_password, bool& use_password);
std::pair<std::vector<std::uint8_t>, Error> socks5_password_request(std::string_view user, std::string_view password);
Error socks5_password_outcome(std::span<const std::uint8_t, 2> reply);
// A CONNECT for an IPv4/IPv6 address (4 or 16 bytes) or, otherwise, a name.
std::pair<std::vector<std::uint8_t>, Error> socks5_connect_request(std::string_view host, std::uint16_t port);
// From the first four bytes of the reply: how many bytes of bound address
// and port follow (for a name, the length byte itself is counted and the
// name follows it: call again with that byte as `name_length`).
std::pair<std::size_t, Error> socks5_reply_rest(std::span<const std::uint8_t, 4> head);

}  // namespace ostrel::net
