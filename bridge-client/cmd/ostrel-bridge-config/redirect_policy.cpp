/*
 * Classifies redirect statuses and decides by host name alone whether the next request may keep
 * its credentials.
 */
#include "bridge-client/cmd/ostrel-bridge-config/redirect_policy.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace ostrel::setup {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // Taking unsigned char keeps bytes above 127 from reaching std::tolower as negative values,
  // which is undefined.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

RedirectKind redirectKind(long status) {
  switch (status) {
    case 301:
    case 302:
    case 303:
      return RedirectKind::AsGet;
    case 307:
    case 308:
      return RedirectKind::SameMethod;
    default:
      return RedirectKind::None;
  }
}

bool mayCarryCredentials(std::string_view first_host, std::string_view next_host) {
  const std::string parent = lower(first_host);
  const std::string sub = lower(next_host);
  if (sub == parent) return true;
  // The dot stops look-alike names: for "example.com" (11 characters), "a.example.com" has its dot
  // at 13-11-1=1, while "badexample.com" has a 'd' at 2.
  return sub.size() > parent.size() + 1 && sub.ends_with(parent) && sub[sub.size() - parent.size() - 1] == '.';
}

}  // namespace ostrel::setup
