// Request building and the connection time limits; the HTTP exchange itself is
// covered end to end against the registration simulator.
#include "bridge-client/cmd/ostrel-bridge-config/http_post.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::setup {
namespace {

HttpPostRequest requestTo(std::string url) {
  return HttpPostRequest{std::move(url), "{}", "application/json", "test", "Basic dTpw"};
}

TEST(HttpPost, UnparsableUrlFailsBeforeSending) {
  for (const char* url : {"", "https://[::1/x", "not a url", "https://exa mple/"}) {
    auto [answer, err] = httpPost(requestTo(url));
    ASSERT_TRUE(err) << url;
    EXPECT_EQ(err.message().rfind("parse \"", 0), 0u) << err.message();
  }
}

TEST(HttpPost, SchemeOtherThanHttpFailsInTheClient) {
  auto [answer, err] = httpPost(requestTo("ftp://127.0.0.1:1/x"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("POST ftp://127.0.0.1:1/x: ", 0), 0u) << err.message();
}

// A listener that never accepts: the kernel completes the TCP handshake, and
// the TLS handshake then waits for an answer that never comes.
TEST(HttpPost, SilentServerHitsTheTlsHandshakeLimit) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/register";

  HttpLimits limits;
  limits.tls_handshake = std::chrono::milliseconds(300);
  auto [answer, err] = httpPost(requestTo(url), limits);
  close(fd);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "POST " + url + ": TLS handshake timeout");
}

}  // namespace
}  // namespace ostrel::setup
