// The boundary between the transport (version exchange, binary packets, key
// exchange, rekeying, user authentication) and the connection layer (channels,
// global requests, forwarding).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.h"
#include "ssh/transport/client_config.h"

namespace ostrel::ssh {

// An authenticated transport. It handles every transport-layer message itself
// (IGNORE, DEBUG, UNIMPLEMENTED, DISCONNECT, KEXINIT and the rest of a rekey)
// and hands the connection layer only messages numbered 80 and above.
class Transport {
 public:
  virtual ~Transport() = default;

  // The payload of the next connection-layer message, valid until the next
  // call: it is lent where it was received, not copied. Exactly one task
  // reads. Once the connection has ended: {{}, error}
  // (Error::EndOfStream() for an orderly end) and the same for every later call.
  virtual asio::awaitable<std::pair<std::span<const std::uint8_t>, Error>> read_message() = 0;

  // Sends one message; messages leave in the order of the calls, also from
  // several tasks. Completes once the socket has taken the message, or while
  // it waits, small, to leave with the others of this round of the event
  // loop, or is held while a key exchange runs; those queues are bounded, and
  // a writer waits when they are full. Fails once the connection has ended; a
  // later write failure ends the connection.
  // The message is `head` followed by `body`, so that a message whose bulk
  // lies elsewhere need not be joined first; both stay valid until the call
  // completes.
  virtual asio::awaitable<Error> write_message(std::span<const std::uint8_t> head,
                                               std::span<const std::uint8_t> body) = 0;

  // Bytes to send and not yet written, whoever made them (our messages, the
  // transport's own replies, messages held during a key exchange).
  virtual std::size_t unsent_bytes() const = 0;

  // Ends the connection: pending and later reads and writes fail. Never waits.
  virtual void close() = 0;
  // Ends the connection as close() does, because the server broke the
  // connection protocol: the server is told so, with the cause.
  virtual void fail(Error cause) = 0;

  virtual const asio::ip::tcp::endpoint& remote_endpoint() const = 0;
  virtual asio::any_io_executor get_executor() = 0;
};

// TCP connect (each resolved address in turn), version exchange, key exchange
// with the host key check, password authentication; all bounded by
// config.handshake_timeout.
asio::awaitable<std::pair<std::unique_ptr<Transport>, Error>> connect_transport(
    asio::any_io_executor executor, std::string address, ClientConfig config);

}  // namespace ostrel::ssh
