// The connection layer as its users see it: a session channel, channel and
// global requests, and remote port forwarding, over an authenticated transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/error.h"
#include "ssh/transport/transport.h"
#include "task/stream.h"

namespace ostrel::ssh {

// A channel as a byte stream: its ordinary data both ways. Extended data is
// consumed and dropped; channel requests from the server are refused.
class Channel : public task::Stream {
 public:
  // Sends a channel request. With want_reply, waits for the answer and fails
  // when the server refuses; without, completes once the request is written.
  virtual asio::awaitable<Error> send_request(std::string_view type, bool want_reply,
                                              std::span<const std::uint8_t> data) = 0;
};

// A remote listener ("tcpip-forward") on the server.
class Listener {
 public:
  virtual ~Listener() = default;
  // The next forwarded connection; Error::EndOfStream() once the listener is
  // closed (a connection already waiting is handed out first) or the
  // connection has ended.
  virtual asio::awaitable<std::pair<std::shared_ptr<Channel>, Error>> accept() = 0;
  // Withdraws the listener locally and sends "cancel-tcpip-forward" (once per
  // listener, however often close is called) and waits for the answer.
  virtual asio::awaitable<Error> close() = 0;
  // host:port, the host in brackets when it contains a colon.
  virtual std::string address() const = 0;
  // Called with the reason each time a connection forwarded to this address
  // is refused for want of room (too many channels, or too many waiting for
  // accept), so that the service's client is never left without a word.
  virtual void on_refused(std::function<void(std::string_view reason)> observer) = 0;
};

class Client {
 public:
  virtual ~Client() = default;

  // Opens a "session" channel (window 2,097,152, maximum packet 32,768).
  virtual asio::awaitable<std::pair<std::shared_ptr<Channel>, Error>> open_session() = 0;

  // Asks the server to listen on `address` ("host:port", decimal port).
  virtual asio::awaitable<std::pair<std::shared_ptr<Listener>, Error>> listen(std::string_view network,
                                                                              std::string_view address) = 0;

  // Ends the connection and with it every channel and listener. Never waits.
  virtual void close() = 0;

  // Completes when the connection has ended, with the reason.
  virtual asio::awaitable<Error> wait() = 0;
};

// How long the server may take to answer anything we wait on (a channel
// open, a global request, a channel request with want-reply) before the
// connection is given up: far beyond any healthy round trip, short enough
// that a wedged server costs a reconnect, not the agent.
inline constexpr std::chrono::seconds kReplyTimeout{60};

// The connection layer over an authenticated transport.
std::shared_ptr<Client> new_client(std::unique_ptr<Transport> transport,
                                   std::chrono::steady_clock::duration reply_timeout = kReplyTimeout);

}  // namespace ostrel::ssh
