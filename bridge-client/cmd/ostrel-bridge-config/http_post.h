// One HTTP(S) POST with the redirect, credential, proxy, compression and
// time-limit rules of the registration exchange. libcurl moves the bytes; the
// redirects are followed here, because libcurl's own following cannot turn a
// 301/302 POST into a body-less GET while keeping 307/308 as POST, nor keep the
// Authorization header for subdomains of the first host.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "base/error.h"

namespace ostrel::setup {

struct HttpPostRequest {
  std::string url;
  std::string body;
  std::string content_type;
  std::string user_agent;
  std::string authorization;  // the whole header value
};

struct HttpAnswer {
  long status = 0;
  std::string content_type;  // the answer's header, as sent
  std::string body;          // decompressed
};

struct HttpLimits {
  // From the start until the TCP connection stands (name lookup included).
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  // From the TCP connection until the TLS session stands.
  std::chrono::milliseconds tls_handshake{std::chrono::seconds(10)};
};

// Certificates are checked against the system's authorities, or the file and
// directories named by SSL_CERT_FILE and SSL_CERT_DIR. A body that breaks off
// after the answer's headers is returned as far as it came.
std::pair<HttpAnswer, Error> httpPost(const HttpPostRequest& request, const HttpLimits& limits = {});

}  // namespace ostrel::setup
