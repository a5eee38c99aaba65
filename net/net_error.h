// Texts of network failures, worded the same way everywhere in the agent:
// "dial tcp 127.0.0.1:9: connect: connection refused",
// "read tcp 127.0.0.1:5000->127.0.0.1:41234: connection reset by peer".
#pragma once

#include <string>
#include <utility>

#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.h"

namespace ostrel::net {

// The error's own text with its first letter in lower case.
std::string describe(const asio::error_code& ec);

// A failure to reach the peer (address, name lookup, connect, their time
// limit), marked as such for the callers that sort failures.
inline Error unreachable(std::string message) { return Error(std::move(message), Error::Cause::Unreachable); }

// "127.0.0.1:80" or "[::1]:80".
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

}  // namespace ostrel::net
