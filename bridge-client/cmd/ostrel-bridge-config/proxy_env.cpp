/*
 * Reads proxy settings through a replaceable lookup function, trying the upper-case name before
 * the lower-case one and treating an empty value as unset.
 */
#include "bridge-client/cmd/ostrel-bridge-config/proxy_env.h"

#include <cstdlib>

namespace ostrel::setup {
namespace {

// The first of the two names that is set and not empty.
std::optional<std::string> either(const GetEnv& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (auto v = env(name); v && !v->empty()) return v;
  }
  return std::nullopt;
}

}  // namespace

// Keeps a variable that is set but empty apart from an unset one; either() is what skips both.
std::optional<std::string> processEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string proxyForScheme(std::string_view scheme, const GetEnv& env) {
  std::optional<std::string> proxy;
  // The scheme must be lower case: "HTTPS" matches neither line and yields no proxy.
  if (scheme == "https") proxy = either(env, "HTTPS_PROXY", "https_proxy");
  if (scheme == "http") proxy = either(env, "HTTP_PROXY", "http_proxy");
  return proxy.value_or("");
}

std::optional<std::string> noProxyList(const GetEnv& env) { return either(env, "NO_PROXY", "no_proxy"); }

}  // namespace ostrel::setup
