/*
 * Parses an HTTP/1.x request head from input split at arbitrary points. feed cuts the bytes at
 * line feeds, keeping an unfinished line in line_ between calls, and take_line passes the first
 * non-empty line to take_request_line. Later lines are checked as headers but not stored, until an
 * empty one completes the head. Errors go through fail, whose state change also ends feed's loop.
 */
#include "metrics/http_request.h"

#include <algorithm>

namespace ostrel::metrics {

namespace {

// RFC 9110 token characters, for the method and header names.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

// Visible ASCII only: no spaces, no controls, no bytes above 0x7e.
bool is_target(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

bool is_field_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass; without the unsigned cast they would be negative where char is
    // signed.
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

}  // namespace

RequestParser::State RequestParser::fail(int status) {
  failure_status_ = status;
  state_ = State::Failed;
  line_.clear();
  return state_;
}

RequestParser::State RequestParser::feed(std::string_view bytes) {
  while (state_ == State::Incomplete && !bytes.empty()) {
    const auto lf = bytes.find('\n');
    const std::size_t take = lf == std::string_view::npos ? bytes.size() : lf + 1;
    // Checked before appending, so line_ stays within the bound. Line ends and skipped empty lines
    // count too: after 8190 bytes, 2 more fit and 3 fail.
    if (head_size_ + take > kMaxRequestHead) return fail(431);
    head_size_ += take;
    if (lf == std::string_view::npos) {
      line_.append(bytes);
      return state_;
    }
    line_.append(bytes.substr(0, lf));
    bytes.remove_prefix(take);
    std::string line = std::move(line_);
    // A moved-from string has unspecified contents, and the next line is appended to it.
    line_.clear();
    // CR LF ends a line; a bare LF is accepted as well, as most servers do.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    take_line(line);
  }
  return state_;
}

RequestParser::State RequestParser::take_line(std::string_view line) {
  if (!have_request_line_) {
    // Empty lines before the request line are tolerated (RFC 9112 2.2).
    if (line.empty()) return state_;
    return take_request_line(line);
  }
  if (line.empty()) {
    state_ = State::Complete;
    return state_;
  }
  // The 64th header line passes, the 65th fails.
  if (++header_lines_ > kMaxHeaderLines) return fail(431);
  // Obsolete line folding is refused, as RFC 9112 5.2 allows.
  if (line.front() == ' ' || line.front() == '\t') return fail(400);
  const auto colon = line.find(':');
  // An empty name or a space before the colon fails here, as in "Host : x".
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return fail(400);
  if (!is_field_value(line.substr(colon + 1))) return fail(400);
  return state_;
}

RequestParser::State RequestParser::take_request_line(std::string_view line) {
  const auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return fail(400);
  const auto sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return fail(400);
  const auto method = line.substr(0, sp1);
  const auto target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto version = line.substr(sp2 + 1);
  if (!is_token(method) || !is_target(target)) return fail(400);
  if (!version.starts_with("HTTP/")) return fail(400);
  // "HTTP/2.0" gets 505, while "FTP/1.0" already got 400.
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return fail(505);
  method_ = method;
  // Without a '?', find gives npos and substr keeps the whole target.
  path_ = target.substr(0, target.find('?'));
  have_request_line_ = true;
  return state_;
}

}  // namespace ostrel::metrics
