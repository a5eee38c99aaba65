// The one TCP dial of the agent: the relay link and every data source go
// through it. One deadline covers name resolution and every connection
// attempt; a hung name lookup is abandoned when it passes.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.h"

namespace ostrel::net {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// Turns a host and a port (number or service name) into addresses. Errors
// read like "dial tcp: lookup db.internal: no such host".
using Resolve = std::function<asio::awaitable<std::pair<Endpoints, Error>>(std::string host, std::string port)>;

// Asked about each address before it is connected to; an Error skips it.
// Seeing the address as it is dialled, not as some earlier lookup gave it,
// is what keeps a name that changes its answer from slipping past the check.
using AddressCheck = std::function<Error(const asio::ip::tcp::endpoint&)>;

struct DialOptions {
  std::chrono::milliseconds limit{0};  // the whole dial, name resolution included
  bool no_delay = false;
  AddressCheck check;  // empty: every address
  Resolve resolve;     // empty: the system's resolver
};

// Resolves `host`/`port` within `limit`; a lookup still running then is
// abandoned (the system call goes on in the background, its answer unused).
asio::awaitable<std::pair<Endpoints, Error>> resolve_tcp(asio::any_io_executor executor, std::string host,
                                                         std::string port, std::chrono::milliseconds limit,
                                                         const Resolve& resolve = {});

// Connects to "host:port" (a bracketed IPv6 host; a port number or service
// name), trying each resolved address in turn. The name is resolved afresh on
// every call. Errors read like "dial tcp 127.0.0.1:9: connect: connection
// refused" or "dial tcp db.internal:5432: i/o timeout".
asio::awaitable<std::pair<asio::ip::tcp::socket, Error>> dial_tcp(asio::any_io_executor executor,
                                                                  std::string host_port, DialOptions options);

inline asio::awaitable<std::pair<asio::ip::tcp::socket, Error>> dial_tcp(asio::any_io_executor executor,
                                                                         std::string host_port,
                                                                         std::chrono::milliseconds limit,
                                                                         bool no_delay) {
  return dial_tcp(std::move(executor), std::move(host_port), DialOptions{limit, no_delay, {}, {}});
}

}  // namespace ostrel::net
