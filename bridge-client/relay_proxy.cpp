/*
 * Builds the dialer for relay connections from the proxy settings in the environment. The settings
 * are read and parsed once; the returned closure keeps them and decides at each dial whether the
 * address goes through the proxy or directly.
 */
#include "bridge-client/relay_proxy.h"

#include <string>

#include "log/log.h"
#include "net/dial.h"
#include "net/host_port.h"
#include "net/proxy_dial.h"

namespace ostrel::bridge {

namespace {

using Dialled = std::pair<asio::ip::tcp::socket, Error>;

asio::awaitable<Dialled> dialRelay(asio::any_io_executor executor, std::string address,
                                   std::chrono::milliseconds limit, net::ProxyUrl proxy, std::string noProxy) {
  // Split before the address is moved away. An address that does not split has no host to match,
  // so it takes the proxy path.
  auto split = net::split_host_port(address);
  if (!split.second && net::bypasses_proxy(noProxy, split.first.host)) {
    net::DialOptions options{limit, /*no_delay=*/true, {}, {}};
    co_return co_await net::dial_tcp(executor, std::move(address), std::move(options));
  }
  co_return co_await net::dial_through_proxy(executor, std::move(proxy), std::move(address), limit);
}

// Gives the failure the same shape as a real dial. A socket cannot exist without an executor,
// hence the parameter.
asio::awaitable<Dialled> failWith(asio::any_io_executor executor, Error err) {
  co_return Dialled{asio::ip::tcp::socket(executor), err};
}

}  // namespace

ssh::TcpDialer relayDialerFromEnvironment(const Environment& environment) {
  const auto url = environment("OSTREL_RELAY_PROXY");
  // A variable set to an empty string counts as unset, and the empty dialer returned tells the
  // caller to dial directly.
  if (!url || url->empty()) return {};
  const std::string noProxy = environment("OSTREL_RELAY_NO_PROXY").value_or("");

  auto [proxy, err] = net::parse_proxy_url(*url);
  // A bad URL never falls back to a direct connection, which would quietly go around the proxy
  // that was asked for.
  if (err) {
    const Error why = err.wrap("OSTREL_RELAY_PROXY");
    log::with_error(why).error("relay proxy not usable, connections to the relay will fail");
    // The closures hand their values to free coroutines: a coroutine lambda
    // would read its captures from a closure the caller may already have freed.
    return [why](asio::any_io_executor executor, std::string, std::chrono::milliseconds) {
      return failWith(std::move(executor), why);
    };
  }
  // The URL may carry a password, so only its redacted form goes into the record.
  auto entry = log::with_field("proxy", proxy.redacted);
  if (!noProxy.empty()) entry = entry.with_field("no_proxy", noProxy);
  entry.info("connecting to the relay through a proxy");
  // The dialer serves many attempts, so each call copies the proxy settings and leaves the
  // captured ones intact.
  return [proxy, noProxy](asio::any_io_executor executor, std::string address, std::chrono::milliseconds limit) {
    return dialRelay(std::move(executor), std::move(address), limit, proxy, noProxy);
  };
}

}  // namespace ostrel::bridge
