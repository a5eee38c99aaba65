#include "bridge-client/cmd/ostrel-bridge-config/proxy_env.h"

#include <gtest/gtest.h>

#include <map>

namespace ostrel::setup {
namespace {

GetEnv fakeEnv(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyEnv, ProxyForScheme) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> vars;
    const char* scheme;
    std::string proxy;
  } cases[] = {
      {"upper https", {{"HTTPS_PROXY", "http://p:1"}}, "https", "http://p:1"},
      {"lower https", {{"https_proxy", "http://p:2"}}, "https", "http://p:2"},
      {"upper wins", {{"HTTPS_PROXY", "http://p:1"}, {"https_proxy", "http://p:2"}}, "https", "http://p:1"},
      {"empty upper falls back", {{"HTTPS_PROXY", ""}, {"https_proxy", "http://p:2"}}, "https", "http://p:2"},
      {"upper http counts", {{"HTTP_PROXY", "http://p:3"}}, "http", "http://p:3"},
      {"lower http", {{"http_proxy", "http://p:4"}}, "http", "http://p:4"},
      {"http proxy not for https", {{"HTTP_PROXY", "http://p:3"}}, "https", ""},
      {"https proxy not for http", {{"HTTPS_PROXY", "http://p:1"}}, "http", ""},
      {"ALL_PROXY ignored", {{"ALL_PROXY", "http://p:5"}, {"all_proxy", "http://p:5"}}, "https", ""},
      {"nothing set", {}, "https", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(proxyForScheme(c.scheme, fakeEnv(c.vars)), c.proxy) << c.what;
}

TEST(ProxyEnv, NoProxyList) {
  EXPECT_EQ(noProxyList(fakeEnv({})), std::nullopt);
  EXPECT_EQ(noProxyList(fakeEnv({{"no_proxy", "a,b"}})), "a,b");
  EXPECT_EQ(noProxyList(fakeEnv({{"NO_PROXY", "c"}, {"no_proxy", "a,b"}})), "c");
}

}  // namespace
}  // namespace ostrel::setup
