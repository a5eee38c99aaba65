// The relay link through an HTTP (CONNECT) or SOCKS5 proxy.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.h"
#include "net/proxy_protocol.h"

namespace ostrel::net {

// Connects to the proxy and has it open a tunnel to `target` ("host:port");
// `limit` covers the proxy's name, the connection and the whole handshake.
// With socks5:// the target's name is resolved here, with socks5h:// and
// http:// by the proxy. The socket returned carries the tunnel, and nothing
// of the target's own bytes has been read from it.
asio::awaitable<std::pair<asio::ip::tcp::socket, Error>> dial_through_proxy(asio::any_io_executor executor,
                                                                            ProxyUrl proxy, std::string target,
                                                                            std::chrono::milliseconds limit);

}  // namespace ostrel::net
