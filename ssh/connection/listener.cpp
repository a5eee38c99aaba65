// Remote listeners: "tcpip-forward", accepting forwarded channels, and
// "cancel-tcpip-forward".
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "ssh/connection/connection.h"
#include "ssh/connection/core/connection_messages.h"
#include "ssh/connection/core/listener_address.h"
#include "ssh/wire/wire.h"
#include "task/wakeup.h"

namespace ostrel::ssh {

asio::awaitable<std::pair<std::shared_ptr<Listener>, Error>> Connection::listen(std::string_view network,
                                                                                std::string_view address) {
  if (network != "tcp") co_return std::pair{nullptr, Error("ssh: unsupported network \"" + std::string(network) + "\"")};
  auto [where, bad] = split_host_port(address);
  if (bad) co_return std::pair{nullptr, bad};
  Writer request;
  request.string(where.host).u32(where.port);
  // The listener is added as the reply arrives: the server may open a
  // forwarded channel right behind its reply, before this task runs again.
  // Shared with the callback, which outlives this task if the task is abandoned.
  auto added = std::make_shared<std::optional<ListenerId>>();
  auto on_reply = [core = &core_, added, host = where.host, requested = where.port](
                      bool ok, std::span<const std::uint8_t> data) {
    const auto success = msg::parse_forward_success(data);
    if (!ok || !success) return;
    const std::uint32_t port = requested != 0 ? requested : success->bound_port.value_or(0);
    if (port == 0 || port > 65535) return;
    *added = core->add_listener(host, port);
  };
  Reply reply = co_await global_request("tcpip-forward", request.bytes(), std::move(on_reply));
  if (reply.error) co_return std::pair{nullptr, reply.error};
  if (!reply.ok) co_return std::pair{nullptr, Error("ssh: tcpip-forward request denied by peer")};
  if (!*added) co_return std::pair{nullptr, Error("ssh: tcpip-forward reply carries no valid port")};
  if (core_.ended()) co_return std::pair{nullptr, core_.ended_error()};
  co_return std::pair{std::make_shared<ListenerHandle>(shared_from_this(), **added), Error()};
}

void Connection::abandon(ListenerId listener) {
  auto cancellation = core_.abandon(listener);
  if (!cancellation) return;
  // Nobody can wait for the answer any more; a detached task still sends the cancellation.
  asio::co_spawn(
      executor_,
      [self = shared_from_this(), request = std::move(*cancellation)]() mutable -> asio::awaitable<void> {
        (void)co_await self->cancel_forward(std::move(request));
      },
      asio::detached);
}

asio::awaitable<Error> Connection::cancel_forward(Bytes request) {
  Reply reply = co_await global_request("cancel-tcpip-forward", request);
  if (reply.error) co_return reply.error;
  if (!reply.ok) co_return Error("ssh: cancel-tcpip-forward request denied by peer");
  co_return Error();
}

asio::awaitable<std::pair<std::shared_ptr<Channel>, Error>> ListenerHandle::accept() {
  ConnectionCore& core = connection_->core();
  for (;;) {
    core.set_time(Clock::now());  // the window in the confirmation starts a round trip's measure
    if (auto next = core.accept(id_)) co_return std::pair{std::make_shared<ChannelHandle>(connection_, *next), Error()};
    // Opens that arrived before the close are handed out first.
    if (core.listener_closed(id_)) co_return std::pair{nullptr, Error::EndOfStream()};
    Error err = co_await task::wait_for(core.listener_signal(id_));
    if (err) co_return std::pair{nullptr, err};
  }
}

asio::awaitable<Error> ListenerHandle::close() {
  ConnectionCore& core = connection_->core();
  core.withdraw(id_);
  // At most one cancellation per listener: a repeated close must not
  // withdraw a listener that a later request opened for the same address.
  auto cancellation = core.take_cancellation(id_);
  if (!cancellation) co_return Error();
  co_return co_await connection_->cancel_forward(std::move(*cancellation));
}

}  // namespace ostrel::ssh
