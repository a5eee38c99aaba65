// Settings of one SSH client connection attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.h"
#include "ssh/transport/core/kex_messages.h"
#include "ssh/transport/host_key_check.h"

namespace ostrel::ssh {

// Opens the TCP connection to "host:port" within `limit`, directly or through
// a proxy; the SSH handshake then runs in what is left of the same limit.
using TcpDialer = std::function<asio::awaitable<std::pair<asio::ip::tcp::socket, Error>>(
    asio::any_io_executor executor, std::string address, std::chrono::milliseconds limit)>;

struct ClientConfig : AlgorithmSettings {
  std::string user;
  std::string password;
  // The whole identification line without CR LF, e.g. "SSH-2.0-name-1.0".
  std::string identification = "SSH-2.0-ostrel";
  HostKeyCallback host_key_callback;
  // Empty: a direct connection, the name resolved afresh for every attempt.
  TcpDialer tcp_dial;

  // Bounds the whole attempt: name resolution, TCP connect, a proxy's
  // handshake, version exchange, key exchange, login.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};

  // We start a new key exchange after this much traffic in either direction or this long.
  std::uint64_t rekey_bytes = std::uint64_t{1} << 30;
  std::chrono::seconds rekey_interval{3600};

  // TCP_USER_TIMEOUT on the socket (unacknowledged data older than this fails
  // the connection) plus TCP keepalive; zero leaves the kernel's defaults.
  std::chrono::milliseconds tcp_user_timeout{0};
};

}  // namespace ostrel::ssh
