// The proxy settings of the environment, read by us rather than by libcurl so
// that the upper-case HTTP_PROXY counts too (libcurl ignores it) and ALL_PROXY
// does not.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::setup {

using GetEnv = std::function<std::optional<std::string>(const char* name)>;

std::optional<std::string> processEnv(const char* name);

// The proxy for a URL scheme ("http" or "https"): HTTPS_PROXY or https_proxy,
// HTTP_PROXY or http_proxy; the empty text means no proxy.
std::string proxyForScheme(std::string_view scheme, const GetEnv& env = processEnv);

// NO_PROXY or no_proxy, when either is set.
std::optional<std::string> noProxyList(const GetEnv& env = processEnv);

}  // namespace ostrel::setup
