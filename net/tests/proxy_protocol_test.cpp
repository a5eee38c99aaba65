#include "net/proxy_protocol.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::net {
namespace {

TEST(ProxyUrl, ParsesWhatUsersWrite) {
  struct Case {
    std::string url;
    ProxyScheme scheme;
    std::string address, user, password, redacted;
  };
  const std::vector<Case> cases = {
      {"http://proxy.corp:3128", ProxyScheme::Http, "proxy.corp:3128", "", "", "http://proxy.corp:3128"},
      {"HTTP://proxy.corp/", ProxyScheme::Http, "proxy.corp:80", "", "", "HTTP://proxy.corp:80"},
      {"socks5://10.0.0.1", ProxyScheme::Socks5, "10.0.0.1:1080", "", "", "socks5://10.0.0.1:1080"},
      {"socks5h://[fd00::1]:1081", ProxyScheme::Socks5h, "[fd00::1]:1081", "", "", "socks5h://[fd00::1]:1081"},
      {"socks5h://[fd00::1]", ProxyScheme::Socks5h, "[fd00::1]:1080", "", "", "socks5h://[fd00::1]:1080"},
      {"http://alice:s3cr%40t@proxy:8080", ProxyScheme::Http, "proxy:8080", "alice", "s3cr@t",
       "http://alice:***@proxy:8080"},
      {"http://al%20ice:p@ss@proxy:8080", ProxyScheme::Http, "proxy:8080", "al ice", "p@ss",
       "http://al%20ice:***@proxy:8080"},
      {"socks5://bob@proxy:1080", ProxyScheme::Socks5, "proxy:1080", "bob", "", "socks5://bob@proxy:1080"},
  };
  for (const auto& c : cases) {
    auto [url, err] = parse_proxy_url(c.url);
    ASSERT_FALSE(err) << c.url << ": " << err.message();
    EXPECT_EQ(url.scheme, c.scheme) << c.url;
    EXPECT_EQ(url.address(), c.address) << c.url;
    EXPECT_EQ(url.user, c.user) << c.url;
    EXPECT_EQ(url.password, c.password) << c.url;
    EXPECT_EQ(url.redacted, c.redacted) << c.url;
  }
}

TEST(ProxyUrl, RefusesWhatItCannotUseWithoutRepeatingThePassword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"proxy:3128", "proxy URL: missing scheme (http://, socks5:// or socks5h://)"},
      {"https://proxy:3128", "proxy URL: unsupported scheme \"https\" (use http, socks5 or socks5h)"},
      {"socks4://proxy:1080", "proxy URL: unsupported scheme \"socks4\" (use http, socks5 or socks5h)"},
      {"http://", "proxy URL: missing host"},
      {"http://u:topsecret@", "proxy URL: missing host"},
      {"http://u:topsecret@:3128", "proxy URL: missing host"},
      {"http://proxy:0", "proxy URL: port must be a number from 1 to 65535"},
      {"http://proxy:http", "proxy URL: port must be a number from 1 to 65535"},
      {"http://proxy:3128/path", "proxy URL: a proxy URL has no path"},
      {"http://u:topsecret%zz@proxy:1", "proxy URL: bad percent-encoding in the password"},
      {"http://u:topsecret%4@proxy:1", "proxy URL: bad percent-encoding in the password"},
      {"http://fd00::1:3128", "proxy URL: too many colons in address"},
  };
  for (const auto& [text, error] : cases) {
    auto [url, err] = parse_proxy_url(text);
    EXPECT_EQ(err.message(), error) << text;
    EXPECT_EQ(err.message().find("topsecret"), std::string::npos);
  }
}

// Malformed URLs as people mistype them, each with a user and password in
// it: no error may repeat what stands before the host, and without an '@'
// any part of the URL may be that.
TEST(ProxyUrl, MistypedUrlsNeverRepeatTheUserOrPassword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://bridge:S3cret:proxy:3128", "proxy URL: too many colons in address"},
      {"http://bridge:S3cret", "proxy URL: port must be a number from 1 to 65535"},
      {"http://bridge:S3cret@proxy:99999", "proxy URL: port must be a number from 1 to 65535"},
      {"http://bridge:S3cret@proxy:31x8", "proxy URL: port must be a number from 1 to 65535"},
      {"socks5h://bridge:S3cret", "proxy URL: port must be a number from 1 to 65535"},
      {"ftp://bridge:S3cret@proxy:21", "proxy URL: unsupported scheme \"ftp\" (use http, socks5 or socks5h)"},
      {"http:/bridge:S3cret@proxy://x", "proxy URL: missing scheme (http://, socks5:// or socks5h://)"},
      {"bridge:S3cret@proxy://", "proxy URL: missing scheme (http://, socks5:// or socks5h://)"},
      {"bridge:S3cret@proxy:3128", "proxy URL: missing scheme (http://, socks5:// or socks5h://)"},
      {"http://bridge:S3cret@", "proxy URL: missing host"},
      {"http://bridge:S3cret@:3128", "proxy URL: missing host"},
      {"http://bridge:S3cret@[]:3128", "proxy URL: missing host"},
      {"http://bridge:S3cr%zzet@proxy:3128", "proxy URL: bad percent-encoding in the password"},
      {"http://bri%4gge:S3cret@proxy", "proxy URL: bad percent-encoding in the user name"},
      {"http://bridge:S3cr%40et:proxy:3128", "proxy URL: too many colons in address"},
      {"http://bridge%3AS3cret:proxy:3128", "proxy URL: too many colons in address"},
      {"http://[bridge:S3cret:3128", "proxy URL: missing ']' in address"},
      {"http://[fd00::1]bridge:S3cret", "proxy URL: missing port in address"},
      {"http://bridge]S3cret:3128", "proxy URL: unexpected ']' in address"},
      {"http://bridge[:S3cret:3128", "proxy URL: too many colons in address"},
      {"http://bridge[S3cret:3128", "proxy URL: unexpected '[' in address"},
      {"http://bridge:S3cret@[fd00::1:3128", "proxy URL: missing ']' in address"},
      {"http://bridge:S3cret@proxy:3128/", ""},
      {"http://bridge:S3cret@proxy:3128/path", "proxy URL: a proxy URL has no path"},
      {"http://bridge:S3cret#@proxy:3128", "proxy URL: a proxy URL has no path"},
      {"http://bridge:S3cret?@proxy:3128", "proxy URL: a proxy URL has no path"},
  };
  for (const auto& [text, error] : cases) {
    auto [url, err] = parse_proxy_url(text);
    EXPECT_EQ(err.message(), error) << text;
    EXPECT_EQ(err.message().find("S3cret"), std::string::npos) << err.message();
    EXPECT_EQ(err.message().find("bridge"), std::string::npos) << err.message();
    if (!err) {
      EXPECT_EQ(url.redacted.find("S3cret"), std::string::npos) << url.redacted;
    }
  }
}

TEST(NoProxy, HostsSuffixesAndStar) {
  const std::string list = " relay-1.corp , .internal.example,[fd00::7],";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"relay-1.corp", true},   {"RELAY-1.CORP", true},          {"relay-2.corp", false},
      {"internal.example", true}, {"eu.internal.example", true}, {"xinternal.example", false},
      {"fd00::7", true},        {"example", false},              {"", false},
  };
  for (const auto& [host, bypassed] : cases) EXPECT_EQ(bypasses_proxy(list, host), bypassed) << host;
  EXPECT_TRUE(bypasses_proxy("*", "anything"));
  EXPECT_FALSE(bypasses_proxy("", "anything"));
}

TEST(HttpConnect, RequestCarriesBasicCredentialsOnlyWhenGiven) {
  auto [plain, e1] = parse_proxy_url("http://proxy:3128");
  EXPECT_EQ(http_connect_request("relay:22", plain), "CONNECT relay:22 HTTP/1.1\r\nHost: relay:22\r\n\r\n");
  auto [with_user, e2] = parse_proxy_url("http://Aladdin:open%20sesame@proxy:3128");
  EXPECT_EQ(http_connect_request("[fd00::1]:22", with_user),
            "CONNECT [fd00::1]:22 HTTP/1.1\r\nHost: [fd00::1]:22\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

// Nothing but the name may reach the CONNECT line: a line break in a relay
// address would add header lines of the address's choosing.
TEST(HttpConnect, RelayAddressesWithControlCharactersAreRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"relay.example:22", ""},
      {"[fd00::1]:22", ""},
      {"relay.example:22\r\nX-Injected: 1", "dial tcp relay.example:22??X-Injected: 1: control character or space in address"},
      {"relay.example\n:22", "dial tcp relay.example?:22: control character or space in address"},
      {"relay.example\r:22", "dial tcp relay.example?:22: control character or space in address"},
      {"relay.example:22\t", "dial tcp relay.example:22?: control character or space in address"},
      {std::string("relay\0.example:22", 17), "dial tcp relay?.example:22: control character or space in address"},
      {"relay\x7f:22", "dial tcp relay?:22: control character or space in address"},
      {"relay example:22", "dial tcp relay example:22: control character or space in address"},
  };
  for (const auto& [target, error] : cases) {
    const Error err = check_proxy_target(target);
    EXPECT_EQ(err.message(), error);
    if (err) {
      EXPECT_EQ(err.cause(), Error::Cause::Unreachable);
    }
  }
}

TEST(HttpConnect, HeadEndsAndInterimReplies) {
  struct Case {
    std::string head;
    bool complete;
    bool interim;  // for a complete head
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\n\r\n", true, false},
      {"HTTP/1.1 200 OK\n\n", true, false},
      {"HTTP/1.1 200 OK\r\nVia: x\n\n", true, false},
      {"HTTP/1.1 200 OK\nVia: x\r\n\r\n", true, false},
      {"HTTP/1.1 200 OK\r\n", false, false},
      {"HTTP/1.1 200 OK\r\nVia: x\r\n", false, false},
      {"HTTP/1.1 200 OK\r\r\n", false, false},
      {"HTTP/1.1 100 Continue\r\n\r\n", true, true},
      {"HTTP/1.1 100 Continue\n\n", true, true},
      {"HTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n", true, true},
      {"HTTP/1.1 199\r\n\r\n", true, true},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n", true, false},
      {"HTTP/1.1 1000 x\r\n\r\n", true, false},
      {"SSH-2.0-x 100\r\n\r\n", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_head_complete(c.head), c.complete) << c.head;
    if (c.complete) {
      EXPECT_EQ(http_interim_reply(c.head), c.interim) << c.head;
    }
  }
}

TEST(HttpConnect, RepliesHostileAndOrdinary) {
  struct Case {
    std::string head;
    bool sent_credentials;
    std::string error;  // empty: the tunnel is open
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", false, ""},
      {"HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\n", true, ""},
      {"HTTP/1.1 204\r\n\r\n", false, ""},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", false, "proxy refused CONNECT: 403 Forbidden"},
      {"HTTP/1.1 403\r\n\r\n", false, "proxy refused CONNECT: 403"},
      {"HTTP/1.1 502 Bad Gateway\r\nX: y\r\n\r\n", false, "proxy refused CONNECT: 502 Bad Gateway"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", true, "proxy authentication failed"},
      {"HTTP/1.0 401 Unauthorized\r\n\r\n", true, "proxy authentication failed"},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false,
       "proxy authentication required: 407 Proxy Authentication Required (give user and password in the proxy URL)"},
      {"HTTP/1.1 403 \x1b[31mred\x07\r\n\r\n", false, "proxy refused CONNECT: 403 ?[31mred?"},
      {"HTTP/1.1 403 " + std::string(500, 'x') + "\r\n\r\n", false,
       "proxy refused CONNECT: 403 " + std::string(96, 'x')},
      {"SSH-2.0-OpenSSH_9.2\r\n\r\n", false, "proxy sent no HTTP reply to CONNECT: \"SSH-2.0-OpenSSH_9.2\""},
      {"HTTP/1.1 2000 OK\r\n\r\n", false, "proxy sent no HTTP reply to CONNECT: \"HTTP/1.1 2000 OK\""},
      {"HTTP/1.1 20x OK\r\n\r\n", false, "proxy sent no HTTP reply to CONNECT: \"HTTP/1.1 20x OK\""},
      {"HTTP/2 200\r\n\r\n", false, "proxy sent no HTTP reply to CONNECT: \"HTTP/2 200\""},
      {"\r\n\r\n", false, "proxy sent no HTTP reply to CONNECT: \"\""},
      {"HTTP/1.1 403 Forbidden\nVia: x\n\n", false, "proxy refused CONNECT: 403 Forbidden"},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n", false, "proxy refused CONNECT: 101 Switching Protocols"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_connect_outcome(c.head, c.sent_credentials).message(), c.error) << c.head.substr(0, 40);
  }
}

TEST(Socks5, MethodPasswordAndReplyTables) {
  EXPECT_EQ(socks5_greeting(false), (std::vector<std::uint8_t>{5, 1, 0}));
  EXPECT_EQ(socks5_greeting(true), (std::vector<std::uint8_t>{5, 2, 0, 2}));

  struct MethodCase {
    std::array<std::uint8_t, 2> reply;
    bool offered_password;
    std::string error;
    bool use_password;
  };
  const MethodCase methods[] = {
      {{5, 0}, false, "", false},
      {{5, 0}, true, "", false},
      {{5, 2}, true, "", true},
      {{5, 2}, false, "SOCKS5: proxy chose an authentication method that was not offered", false},
      {{5, 1}, true, "SOCKS5: proxy chose an authentication method that was not offered", false},
      {{5, 0xff}, false, "SOCKS5: proxy requires authentication (give user and password in the proxy URL)", false},
      {{5, 0xff}, true, "SOCKS5: proxy accepts none of the offered authentication methods", false},
      {{4, 0}, false, "SOCKS5: proxy answered with version 4", false},
      {{'H', 'T'}, false, "SOCKS5: proxy answered with version 72", false},
  };
  for (const auto& m : methods) {
    bool use_password = !m.use_password;
    EXPECT_EQ(socks5_method_outcome(m.reply, m.offered_password, use_password).message(), m.error);
    if (m.error.empty()) {
      EXPECT_EQ(use_password, m.use_password);
    }
  }

  auto [login, e] = socks5_password_request("bob", "pw");
  EXPECT_EQ(login, (std::vector<std::uint8_t>{1, 3, 'b', 'o', 'b', 2, 'p', 'w'}));
  EXPECT_TRUE(socks5_password_request("", "pw").second);
  EXPECT_TRUE(socks5_password_request("bob", std::string(256, 'p')).second);
  EXPECT_FALSE(socks5_password_outcome(std::array<std::uint8_t, 2>{1, 0}));
  EXPECT_EQ(socks5_password_outcome(std::array<std::uint8_t, 2>{1, 1}).message(), "proxy authentication failed");

  EXPECT_EQ(socks5_connect_request("10.0.0.1", 22).first, (std::vector<std::uint8_t>{5, 1, 0, 1, 10, 0, 0, 1, 0, 22}));
  EXPECT_EQ(socks5_connect_request("relay", 0x1234).first,
            (std::vector<std::uint8_t>{5, 1, 0, 3, 5, 'r', 'e', 'l', 'a', 'y', 0x12, 0x34}));
  EXPECT_EQ(socks5_connect_request("::1", 22).first.size(), 4u + 16 + 2);
  EXPECT_TRUE(socks5_connect_request(std::string(256, 'a'), 22).second);

  struct ReplyCase {
    std::array<std::uint8_t, 4> head;
    std::size_t rest;
    std::string error;
  };
  const ReplyCase replies[] = {
      {{5, 0, 0, 1}, 6, ""},
      {{5, 0, 0, 4}, 18, ""},
      {{5, 0, 0, 3}, 1, ""},
      {{5, 4, 0, 1}, 0, "SOCKS5: host unreachable"},
      {{5, 2, 0, 1}, 0, "SOCKS5: connection not allowed by ruleset"},
      {{5, 5, 0, 1}, 0, "SOCKS5: connection refused"},
      {{5, 0x99, 0, 1}, 0, "SOCKS5: unknown reply 153"},
      {{5, 0, 0, 7}, 0, "SOCKS5: reply with unknown address type 7"},
      {{0, 0, 0, 1}, 0, "SOCKS5: proxy answered with version 0"},
  };
  for (const auto& r : replies) {
    auto [rest, err] = socks5_reply_rest(r.head);
    EXPECT_EQ(err.message(), r.error);
    EXPECT_EQ(rest, r.rest);
  }
}

}  // namespace
}  // namespace ostrel::net
