/*
 * Builds and interprets the messages of the HTTP CONNECT and SOCKS5 handshakes, and parses proxy
 * URLs and the list of hosts that bypass the proxy. Nothing here touches a socket: the caller
 * sends the bytes returned and passes in the bytes received. For SOCKS5 the order is greeting,
 * method choice, an optional password exchange, then the connect request and its reply. Text that
 * came from the peer is cut to printable ASCII before it goes into an error.
 */
#include "net/proxy_protocol.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "net/host_port.h"

namespace ostrel::net {

namespace {

constexpr std::uint8_t kSocksVersion = 5;
constexpr std::uint8_t kNoAuthentication = 0x00;
constexpr std::uint8_t kUserPassword = 0x02;
constexpr std::uint8_t kNoAcceptableMethod = 0xff;
// The password exchange has a version of its own, separate from the SOCKS version 5.
constexpr std::uint8_t kUserPasswordVersion = 0x01;
constexpr std::uint8_t kConnect = 0x01;
constexpr std::uint8_t kIpv4 = 0x01, kDomain = 0x03, kIpv6 = 0x04;
// A reason phrase is quoted back in an error; no more than this of it.
constexpr std::size_t maxReasonLength = 100;

// Folds ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The sizes are compared first, since std::equal would otherwise read past the end of a shorter
// second text.
bool equal_fold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%40" becomes 4 * 16 + 0 = 64, "@"; a plus sign stays as it is. On failure the output holds what
// was decoded so far.
bool percent_decode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Two characters must follow the percent sign: in "a%4" it is at index 1, and 1 + 2 reaches
    // the size of 3.
    if (i + 2 >= in.size()) return false;
    const int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own step moves past the percent sign.
    i += 2;
  }
  return true;
}

// Three bytes give four characters of 6 bits each: "a:b" is 0x61 0x3a 0x62, which splits into 24,
// 19, 41 and 34, "YTpi". The casts to unsigned char keep bytes from 0x80 up from spreading their
// sign over the other bits.
std::string base64(std::string_view in) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 rather than size - 2, which would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
  }
  // One byte left over gives two characters and two "="; two bytes give three characters and one
  // "=".
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
  }
  return out;
}

bool valid_port(std::string_view port) {
  // With at most five digits the stol below can neither throw nor overflow.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const long value = std::stol(std::string(port));
  return value >= 1 && value <= 65535;
}

std::string bracketed(std::string_view host) {
  return host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
}

// Printable ASCII only, and not too much of it.
std::string sanitized(std::string_view text) {
  std::string out;
  // Control and non-ASCII bytes become "?", so a reply cannot break an error into several lines.
  for (char c : text.substr(0, maxReasonLength)) out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  return out;
}

// The first line of a reply head, without its line ending.
std::string_view status_line(std::string_view head) {
  // Without a line feed find gives npos and the whole head is the line; a bare line feed ends it
  // as well as CR LF.
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// "HTTP/1.1 200 Connection established": a version, a three-digit status,
// and a reason phrase that may be empty. -1 for anything else.
int status_code(std::string_view line) {
  // The length is tested first, as the fixed positions need it: the space at 8, the status at 9 to
  // 11, and at 12 a space or the end. The minor version at 7 is not looked at.
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ' ||
      line.substr(9, 3).find_first_not_of("0123456789") != std::string_view::npos ||
      (line.size() > 12 && line[12] != ' ')) {
    return -1;
  }
  return std::stoi(std::string(line.substr(9, 3)));
}

std::string socks5_reply_text(std::uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown reply " + std::to_string(code);
  }
}

}  // namespace

std::string ProxyUrl::address() const { return bracketed(host) + ":" + port; }

std::pair<ProxyUrl, Error> parse_proxy_url(std::string_view url) {
  ProxyUrl out;
  // Returns a fresh ProxyUrl, so a failure never hands out half-parsed fields.
  const auto fail = [](std::string_view why) { return std::pair{ProxyUrl{}, Error("proxy URL: " + std::string(why))}; };
  const auto scheme_end = url.find("://");
  const std::string_view scheme = url.substr(0, scheme_end);
  // Letters, digits, "+", "-" and "." make a scheme (RFC 3986); anything else
  // before "://" is some other part, a password perhaps, and is not quoted.
  if (scheme_end == std::string_view::npos ||
      scheme.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-.") !=
          std::string_view::npos) {
    return fail("missing scheme (http://, socks5:// or socks5h://)");
  }
  std::string default_port;
  if (equal_fold(scheme, "http")) {
    out.scheme = ProxyScheme::Http;
    default_port = "80";
  } else if (equal_fold(scheme, "socks5")) {
    out.scheme = ProxyScheme::Socks5;
    default_port = "1080";
  } else if (equal_fold(scheme, "socks5h")) {
    out.scheme = ProxyScheme::Socks5h;
    default_port = "1080";
  } else {
    return fail("unsupported scheme \"" + sanitized(scheme) + "\" (use http, socks5 or socks5h)");
  }
  std::string_view rest = url.substr(scheme_end + 3);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Runs before the user part is split off, so these characters must be percent-encoded in a
  // password too.
  if (rest.find_first_of("/?#") != std::string_view::npos) return fail("a proxy URL has no path");

  std::string_view userinfo;
  // The last "@" divides: in "u:p@q@host" the user part is "u:p@q". Its first colon then ends the
  // user name, so a password may hold colons but a user name needs "%3A".
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    out.has_credentials = true;
    const auto colon = userinfo.find(':');
    if (!percent_decode(userinfo.substr(0, colon), out.user)) return fail("bad percent-encoding in the user name");
    if (colon != std::string_view::npos && !percent_decode(userinfo.substr(colon + 1), out.password)) {
      return fail("bad percent-encoding in the password");
    }
  }

  std::string host_port(rest);
  // A port-less "host" or "[v6]" gets the scheme's port.
  if (host_port.empty()) return fail("missing host");
  const bool bracketed_v6 = host_port.front() == '[';
  const auto last_colon = host_port.rfind(':');
  // The last colon says nothing for a bracketed address, as "[::1]" has colons of its own; there a
  // port is missing when the text ends in "]".
  const bool has_port = bracketed_v6 ? host_port.back() != ']' : last_colon != std::string::npos;
  if (!has_port) host_port += ":" + default_port;
  // Without an '@' there is no telling a host from a user and password, so
  // what failed to split is not repeated.
  auto [split, err] = split_host_port_unquoted(host_port);
  if (err) return fail(err.message());
  // The split accepts an empty host, as in ":3128", so it is refused here.
  if (split.host.empty()) return fail("missing host");
  if (!valid_port(split.port)) return fail("port must be a number from 1 to 65535");
  out.host = split.host;
  out.port = split.port;

  out.redacted = std::string(scheme) + "://";
  if (out.has_credentials) {
    out.redacted += std::string(userinfo.substr(0, userinfo.find(':')));
    if (userinfo.find(':') != std::string_view::npos) out.redacted += ":***";
    out.redacted += "@";
  }
  out.redacted += out.address();
  return {std::move(out), Error{}};
}

// Entries are separated by commas and may have blanks around them. An entry is compared with the
// host alone, without regard to case; the first match decides.
bool bypasses_proxy(std::string_view no_proxy, std::string_view host) {
  while (!no_proxy.empty()) {
    const auto comma = no_proxy.find(',');
    std::string_view entry = no_proxy.substr(0, comma);
    no_proxy = comma == std::string_view::npos ? std::string_view{} : no_proxy.substr(comma + 1);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    // An IPv6 entry may be written with brackets, while the host is compared without them.
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // ".example.com" matches example.com and names below it. The tail is compared with its dot, so
    // "badexample.com" does not match. An entry without a leading dot matches that one name only.
    if (entry.front() == '.') {
      const std::string_view domain = entry.substr(1);
      if (equal_fold(host, domain)) return true;
      if (host.size() > entry.size() && equal_fold(host.substr(host.size() - entry.size()), entry)) return true;
    } else if (equal_fold(host, entry)) {
      return true;
    }
  }
  return false;
}

Error check_proxy_target(std::string_view target) {
  // An empty target passes, and the later split into host and port refuses it. Where char is
  // signed, bytes from 0x80 up are negative and fail here.
  const bool plain = std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c != 0x7f; });
  if (plain) return Error{};
  return Error("dial tcp " + sanitized(target) + ": control character or space in address", Error::Cause::Unreachable);
}

std::string http_connect_request(std::string_view target, const ProxyUrl& proxy) {
  std::string request = "CONNECT " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(target) + "\r\n";
  if (proxy.has_credentials) {
    request += "Proxy-Authorization: Basic " + base64(proxy.user + ":" + proxy.password) + "\r\n";
  }
  request += "\r\n";
  return request;
}

// Looks at the end of the text only, so it must be asked after each byte added; a head with
// further bytes behind it would not be recognised.
bool http_head_complete(std::string_view head) { return head.ends_with("\n\n") || head.ends_with("\n\r\n"); }

// 101 counts as a final answer, and http_connect_outcome then refuses it. A malformed line gives
// -1, which also ends the reading loop, so the error is reported there.
bool http_interim_reply(std::string_view head) {
  const int status = status_code(status_line(head));
  return status >= 100 && status < 200 && status != 101;
}

Error http_connect_outcome(std::string_view head, bool sent_credentials) {
  const std::string_view line = status_line(head);
  const int status = status_code(line);
  if (status < 0) return Error("proxy sent no HTTP reply to CONNECT: \"" + sanitized(line) + "\"");
  if (status >= 200 && status < 300) return Error{};
  // "HTTP/1.1 403 Forbidden" is quoted as "403 Forbidden"; with no reason phrase, or just a space
  // after the status, the three digits are quoted alone.
  const std::string status_text = sanitized(line.size() > 13 ? line.substr(9) : line.substr(9, 3));
  // Some proxies answer wrong credentials with 401; to a CONNECT, that can
  // only be about the proxy's own login.
  if (status == 407 || status == 401) {
    if (sent_credentials) return Error("proxy authentication failed");
    return Error("proxy authentication required: " + status_text + " (give user and password in the proxy URL)");
  }
  return Error("proxy refused CONNECT: " + status_text);
}

// Version, number of methods, then the methods. No authentication is offered even with a password
// at hand, so a proxy that needs no login can say so.
std::vector<std::uint8_t> socks5_greeting(bool with_password) {
  if (with_password) return {kSocksVersion, 2, kNoAuthentication, kUserPassword};
  return {kSocksVersion, 1, kNoAuthentication};
}

Error socks5_method_outcome(std::span<const std::uint8_t, 2> reply, bool with_password, bool& use_password) {
  if (reply[0] != kSocksVersion) return Error("SOCKS5: proxy answered with version " + std::to_string(reply[0]));
  use_password = false;
  switch (reply[1]) {
    case kNoAuthentication:
      return Error{};
    case kUserPassword:
      // A proxy that asks for a password nobody offered is refused, so an empty login is never
      // sent.
      if (!with_password) return Error("SOCKS5: proxy chose an authentication method that was not offered");
      use_password = true;
      return Error{};
    case kNoAcceptableMethod:
      if (with_password) return Error("SOCKS5: proxy accepts none of the offered authentication methods");
      return Error("SOCKS5: proxy requires authentication (give user and password in the proxy URL)");
    default:
      return Error("SOCKS5: proxy chose an authentication method that was not offered");
  }
}

std::pair<std::vector<std::uint8_t>, Error> socks5_password_request(std::string_view user, std::string_view password) {
  // Each length travels in a single byte. User "ab" with password "c" is sent as 01 02 61 62 01
  // 63.
  if (user.empty() || user.size() > 255 || password.size() > 255) {
    return {{}, Error("SOCKS5: user name and password must each be 1 to 255 bytes")};
  }
  std::vector<std::uint8_t> out{kUserPasswordVersion, static_cast<std::uint8_t>(user.size())};
  out.insert(out.end(), user.begin(), user.end());
  out.push_back(static_cast<std::uint8_t>(password.size()));
  out.insert(out.end(), password.begin(), password.end());
  return {std::move(out), Error{}};
}

Error socks5_password_outcome(std::span<const std::uint8_t, 2> reply) {
  if (reply[0] != kUserPasswordVersion) return Error("SOCKS5: bad reply to the password");
  if (reply[1] != 0) return Error("proxy authentication failed");
  return Error{};
}

std::pair<std::vector<std::uint8_t>, Error> socks5_connect_request(std::string_view host, std::uint16_t port) {
  std::vector<std::uint8_t> out{kSocksVersion, kConnect, 0};
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string text(host);
  std::uint8_t raw[16];
  // Tries IPv4, then IPv6, and sends whatever is neither as a name for the proxy to resolve.
  // inet_pton takes no shorthand, so "127.1" goes out as a name. Its result is already in network
  // byte order and is copied as it is.
  if (text.find(':') == std::string::npos && ::inet_pton(AF_INET, text.c_str(), raw) == 1) {
    out.push_back(kIpv4);
    out.insert(out.end(), raw, raw + 4);
  } else if (::inet_pton(AF_INET6, text.c_str(), raw) == 1) {
    out.push_back(kIpv6);
    out.insert(out.end(), raw, raw + 16);
  } else {
    if (host.empty() || host.size() > 255) return {{}, Error("SOCKS5: host name must be 1 to 255 bytes")};
    out.push_back(kDomain);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  // The port goes high byte first: 5432 is 0x1538, sent as 0x15 and 0x38.
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xff));
  return {std::move(out), Error{}};
}

std::pair<std::size_t, Error> socks5_reply_rest(std::span<const std::uint8_t, 4> head) {
  if (head[0] != kSocksVersion) return {0, Error("SOCKS5: proxy answered with version " + std::to_string(head[0]))};
  // Tested before the address type, so that a refusal is reported with its own reason whatever the
  // rest of the reply holds.
  if (head[1] != 0) return {0, Error("SOCKS5: " + socks5_reply_text(head[1]))};
  // The bytes still to read are the address and a two-byte port: 6 for IPv4, 18 for IPv6. For a
  // name the count is 1, just its length byte, and the caller reads on from there; no other type
  // gives 1.
  switch (head[3]) {
    case kIpv4: return {4 + 2, Error{}};
    case kIpv6: return {16 + 2, Error{}};
    case kDomain: return {1, Error{}};
    default: return {0, Error("SOCKS5: reply with unknown address type " + std::to_string(head[3]))};
  }
}

}  // namespace ostrel::net
