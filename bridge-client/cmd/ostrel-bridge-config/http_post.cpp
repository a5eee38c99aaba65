/*
 * Sends one POST with libcurl and follows its redirects by hand. httpPost keeps the current
 * request in a Hop and passes it to runHop, which drives a fresh easy handle on a shared multi
 * handle while callbacks fill a Progress. Between steps phaseOverrun reads that Progress to apply
 * the connect and TLS limits. runHop reports the redirect target, and httpPost then decides on the
 * method and credentials of the next hop, or returns the answer.
 */
#include "bridge-client/cmd/ostrel-bridge-config/http_post.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <vector>

#include "bridge-client/cmd/ostrel-bridge-config/proxy_env.h"
#include "bridge-client/cmd/ostrel-bridge-config/redirect_policy.h"

namespace ostrel::setup {
namespace {

using Clock = std::chrono::steady_clock;
using EasyPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using MultiPtr = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
using UrlPtr = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using ListPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// libcurl's global set-up must come before the handles are made. The local static makes the first
// caller run it while concurrent callers wait.
void initCurlOnce() {
  static const bool done = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)done;
}

// With no flags set, libcurl refuses a URL that has no scheme. On failure the pointer is null but
// still carries its deleter.
std::pair<UrlPtr, Error> parseUrl(const std::string& text) {
  UrlPtr url(curl_url(), curl_url_cleanup);
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return {UrlPtr(nullptr, curl_url_cleanup), Error("parse \"" + text + "\": " + curl_url_strerror(rc))};
  }
  return {std::move(url), Error()};
}

// The value is allocated by libcurl, so it is copied and then released with curl_free. A part that
// is absent comes back as an empty string.
std::string urlPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

// One request of the exchange: the first POST or a request after a redirect.
struct Hop {
  // Borrowed from the UrlPtr in httpPost, which must keep it alive until runHop returns.
  CURLU* url = nullptr;
  std::string url_text;
  // Once a redirect turns the request into a GET, it stays a GET for the rest of the exchange.
  bool post = true;
  bool with_credentials = true;
};

// What the libcurl callbacks learn during one hop.
struct Progress {
  CURL* easy = nullptr;
  std::string body;
  std::vector<curl_socket_t> sockets;          // made for this hop, in the order made
  std::optional<Clock::time_point> connected;  // when the first of them stood
  bool request_sent = false;                   // the connection stood and the request went out
  bool headers_done = false;                   // the final answer's header block has ended
};

// Returning anything but the full byte count would make libcurl abort the transfer.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Progress*>(user)->body.append(data, size * count);
  return size * count;
}

// libcurl passes one header line per call, and a blank line ends a block. With a 100 answer before
// a 200, the first blank line sees status 100 and changes nothing; the second sets the flag.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* progress = static_cast<Progress*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(progress->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200) progress->headers_done = true;  // not a 1xx or a proxy's CONNECT answer
  }
  return size * count;
}

// Runs after a socket is created and before it connects. One hop may try several addresses and so
// record several sockets; a reused connection records none.
int onSocket(void* user, curl_socket_t fd, curlsocktype) {
  static_cast<Progress*>(user)->sockets.push_back(fd);
  return CURL_SOCKOPT_OK;
}

// libcurl calls this when the connection, TLS included, is ready and the request is about to go
// out, which ends the timing of both phases.
int onRequestReady(void* user, char*, char*, int, int) {
  static_cast<Progress*>(user)->request_sent = true;
  return CURL_PREREQFUNC_OK;
}

// getpeername fails on a socket whose connection is not yet established, so it tests for a
// connection without disturbing libcurl's use of the socket.
bool anyConnected(const std::vector<curl_socket_t>& sockets) {
  for (curl_socket_t fd : sockets) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

// libcurl's connect timeout covers the TCP connection and the TLS handshake
// together, and reports the TCP connection's time only when both are done. The
// two phases have limits of their own, so the loop watches the sockets itself.
std::optional<Error> phaseOverrun(Progress& progress, bool tls, Clock::time_point start, const HttpLimits& limits) {
  // Both phases are over once the request goes out, so a slow answer is never reported as an
  // overrun here.
  if (progress.request_sent) return std::nullopt;
  const auto now = Clock::now();
  // The time is when the loop notices the connection, not when it was made, so the TLS limit
  // starts up to about one poll interval late.
  if (!progress.connected && anyConnected(progress.sockets)) progress.connected = now;
  if (!progress.connected) {
    if (now - start > limits.connect) return Error("connection timed out");
    return std::nullopt;
  }
  if (tls && now - *progress.connected > limits.tls_handshake) return Error("TLS handshake timeout");
  return std::nullopt;
}

// A name followed by a bare colon tells libcurl to leave that header out. The list is not copied
// by libcurl, so the caller must hold it until the transfer is over.
ListPtr requestHeaders(const HttpPostRequest& request, const Hop& hop) {
  curl_slist* list = nullptr;
  // libcurl would add these two by itself; the service never asked for them.
  list = curl_slist_append(list, "Accept:");
  list = curl_slist_append(list, "Expect:");
  if (hop.post) list = curl_slist_append(list, ("Content-Type: " + request.content_type).c_str());
  if (hop.with_credentials) list = curl_slist_append(list, ("Authorization: " + request.authorization).c_str());
  return ListPtr(list, curl_slist_free_all);
}

// Called for each hop because a redirect can change the scheme and with it the proxy. libcurl
// copies these strings, so temporaries may be passed.
void setTrustAndProxy(CURL* easy, const std::string& scheme) {
  if (auto file = processEnv("SSL_CERT_FILE"); file && !file->empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, file->c_str());
  }
  if (auto dir = processEnv("SSL_CERT_DIR"); dir && !dir->empty()) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, dir->c_str());
  }
  // An empty proxy text also keeps libcurl from reading the environment itself.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxyForScheme(scheme).c_str());
  if (auto no_proxy = noProxyList()) curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy->c_str());
}

// Carries out a single request and leaves any redirect unfollowed. redirect_to is written only on
// success, and is empty when the answer names no target.
std::pair<HttpAnswer, Error> runHop(CURLM* multi, const HttpPostRequest& request, const Hop& hop,
                                    const HttpLimits& limits, std::string& redirect_to) {
  const char* method = hop.post ? "POST" : "GET";
  EasyPtr easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return {{}, Error("cannot create an HTTP request")};
  // The callbacks hold a pointer to this local, so the handle must be off the multi handle before
  // the function returns.
  Progress progress;
  progress.easy = easy.get();
  char curl_error[CURL_ERROR_SIZE] = {};
  const ListPtr headers = requestHeaders(request, hop);
  const std::string scheme = urlPart(hop.url, CURLUPART_SCHEME);

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_CURLU, hop.url);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, curl_error);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (hop.post) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // The explicit size lets the body contain NUL bytes. POSTFIELDS is not copied, so request.body
    // must stay unchanged during the transfer.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &progress);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &progress);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSocket);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &progress);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onRequestReady);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &progress);
  setTrustAndProxy(e, scheme);

  curl_multi_add_handle(multi, e);
  const auto start = Clock::now();
  std::optional<Error> overrun;
  CURLMcode driven = CURLM_OK;
  for (;;) {
    int running = 0;
    if ((driven = curl_multi_perform(multi, &running)) != CURLM_OK || running == 0) break;
    if ((overrun = phaseOverrun(progress, scheme == "https", start, limits))) break;
    // Wakes on socket activity or after 100 ms, so the limits are checked even when the network is
    // silent.
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  // Stays empty when the loop stopped early, which is why the overrun is reported first and the
  // multi handle's own error second.
  std::optional<CURLcode> result;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
  }
  curl_multi_remove_handle(multi, e);

  const std::string context = std::string(method) + " " + hop.url_text + ": ";
  if (overrun) return {{}, Error(context + overrun->message())};
  if (!result) return {{}, Error(context + curl_multi_strerror(driven))};
  // A body that breaks off is used as far as it came.
  if (*result != CURLE_OK && !progress.headers_done) {
    return {{}, Error(context + (curl_error[0] != '\0' ? curl_error : curl_easy_strerror(*result)))};
  }

  HttpAnswer answer;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_header* content_type = nullptr;
  if (curl_easy_header(e, "Content-Type", 0, CURLH_HEADER, -1, &content_type) == CURLHE_OK) {
    answer.content_type = content_type->value;
  }
  answer.body = std::move(progress.body);
  const char* location = nullptr;
  // With automatic following off, libcurl gives the absolute URL it would have gone to, with a
  // relative Location already resolved. The text belongs to the easy handle, so it is copied.
  curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
  redirect_to = location != nullptr ? location : "";
  return {std::move(answer), Error()};
}

}  // namespace

std::pair<HttpAnswer, Error> httpPost(const HttpPostRequest& request, const HttpLimits& limits) {
  initCurlOnce();
  auto [url, parse_err] = parseUrl(request.url);
  if (parse_err) return {{}, parse_err};
  const std::string first_host = urlPart(url.get(), CURLUPART_HOST);

  // One multi handle for the whole exchange keeps its connections for reuse.
  MultiPtr multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi) return {{}, Error("cannot create an HTTP client")};

  Hop hop{url.get(), request.url, true, true};
  // At most kMaxRedirects + 1 requests are sent: with a limit of 3, the fourth request's redirect
  // is the error.
  for (int redirects = 0;; ++redirects) {
    std::string redirect_to;
    auto [answer, err] = runHop(multi.get(), request, hop, limits, redirect_to);
    if (err) return {{}, err};
    const RedirectKind kind = redirectKind(answer.status);
    // A redirect status without a target is handed back as an ordinary answer.
    if (kind == RedirectKind::None || redirect_to.empty()) return {std::move(answer), Error()};
    if (redirects == kMaxRedirects) {
      return {{}, Error(std::string(hop.post ? "POST " : "GET ") + hop.url_text + ": stopped after " +
                        std::to_string(kMaxRedirects) + " redirects")};
    }
    auto [next, next_err] = parseUrl(redirect_to);
    if (next_err) return {{}, next_err};
    // This frees the old URL handle, so hop.url must be replaced before the next runHop. The easy
    // handle that used it is already gone.
    url = std::move(next);
    hop.url = url.get();
    hop.url_text = redirect_to;
    if (kind == RedirectKind::AsGet) hop.post = false;
    // Worked out afresh at each redirect from the first host and the new one, not from the hop
    // just finished.
    hop.with_credentials = mayCarryCredentials(first_host, urlPart(url.get(), CURLUPART_HOST));
  }
}

}  // namespace ostrel::setup
