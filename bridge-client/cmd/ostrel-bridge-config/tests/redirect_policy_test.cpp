#include "bridge-client/cmd/ostrel-bridge-config/redirect_policy.h"

#include <gtest/gtest.h>

namespace ostrel::setup {
namespace {

TEST(RedirectPolicy, WhichAnswersRedirectAndHow) {
  const std::pair<long, RedirectKind> cases[] = {
      {200, RedirectKind::None},  {300, RedirectKind::None},       {301, RedirectKind::AsGet},
      {302, RedirectKind::AsGet}, {303, RedirectKind::AsGet},      {304, RedirectKind::None},
      {305, RedirectKind::None},  {307, RedirectKind::SameMethod}, {308, RedirectKind::SameMethod},
  };
  for (const auto& [status, kind] : cases) EXPECT_EQ(redirectKind(status), kind) << status;
}

TEST(RedirectPolicy, CredentialsStayWithTheFirstHostAndItsSubdomains) {
  struct Case {
    const char* first;
    const char* next;
    bool allowed;
  } cases[] = {
      {"reg.example", "reg.example", true},
      {"reg.example", "REG.Example", true},
      {"reg.example", "eu.reg.example", true},
      {"reg.example", "a.b.reg.example", true},
      {"reg.example", "evilreg.example", false},
      {"reg.example", "reg.example.evil", false},
      {"eu.reg.example", "reg.example", false},
      {"localhost", "127.0.0.2", false},
      {"127.0.0.1", "127.0.0.2", false},
      {"[::1]", "[::1]", true},
  };
  for (const Case& c : cases) EXPECT_EQ(mayCarryCredentials(c.first, c.next), c.allowed) << c.first << " -> " << c.next;
}

}  // namespace
}  // namespace ostrel::setup
