// Texts for network failures, worded the same everywhere:
// "dial tcp 127.0.0.1:2222: connect: connection refused".
#pragma once

#include <string>
#include <system_error>

#include <asio/ip/tcp.hpp>

namespace ostrel::ssh {

// host:port, the host in brackets when it is an IPv6 address.
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

// The system's message for `ec`, starting in lower case.
std::string error_text(const std::error_code& ec);

}  // namespace ostrel::ssh
