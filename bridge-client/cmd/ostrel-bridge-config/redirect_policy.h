// How the registration request follows a redirect: which answers redirect,
// what the next request looks like, and where the credentials may go.
#pragma once

#include <string_view>

namespace ostrel::setup {

inline constexpr int kMaxRedirects = 10;

enum class RedirectKind {
  None,        // not a redirect we follow: the answer is final
  AsGet,       // 301, 302, 303: repeat as GET without body
  SameMethod,  // 307, 308: repeat the same request with the same body
};

RedirectKind redirectKind(long status);

// The Authorization header goes only to the first host and its subdomains.
// Host names are compared without port and without regard to letter case.
bool mayCarryCredentials(std::string_view first_host, std::string_view next_host);

}  // namespace ostrel::setup
