// Remote listeners: "tcpip-forward", accepting forwarded channels, and
// "cancel-tcpip-forward".
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "ssh/connection.h"
#include "ssh/connection_messages.h"
#include "ssh/listener_address.h"
#include "ssh/wire/wire.h"

namespace ostrel::ssh {

asio::awaitable<std::pair<std::shared_ptr<Listener>, Error>> Connection::listen(std::string_view network,
                                                                                std::string_view address) {
  if (network != "tcp") co_return std::pair{nullptr, Error("ssh: unsupported network \"" + std::string(network) + "\"")};
  auto [where, bad] = split_host_port(address);
  if (bad) co_return std::pair{nullptr, bad};
  Writer request;
  request.string(where.host).u32(where.port);
  // The listener is registered by the reader as the reply arrives: the server
  // may open a forwarded channel right behind its reply, before this task runs again.
  // Shared with the callback, which outlives this task if the task is abandoned.
  auto registered = std::make_shared<std::shared_ptr<ListenerState>>();
  auto on_reply = [self = shared_from_this(), registered, host = where.host, requested = where.port](
                      bool ok, std::span<const std::uint8_t> data) {
    std::uint32_t port = requested;
    if (!ok || (port == 0 && !(Reader(data).u32(port) && port != 0 && port <= 65535))) return;
    auto state = std::make_shared<ListenerState>(self->executor_, host, port);
    state->address = join_host_port(state->host, port);
    self->register_listener(state);
    *registered = std::move(state);
  };
  Reply reply = co_await global_request("tcpip-forward", request.bytes(), std::move(on_reply));
  if (reply.error) co_return std::pair{nullptr, reply.error};
  if (!reply.ok) co_return std::pair{nullptr, Error("ssh: tcpip-forward request denied by peer")};
  if (!*registered) co_return std::pair{nullptr, Error("ssh: tcpip-forward reply carries no valid port")};
  if (ended_) co_return std::pair{nullptr, ended_error()};
  auto state = std::move(*registered);
  co_return std::pair{std::make_shared<ListenerHandle>(shared_from_this(), std::move(state)), Error()};
}

void Connection::register_listener(std::shared_ptr<ListenerState> listener) {
  auto [slot, added] = listeners_.try_emplace(listener->address, listener);
  if (!added) {
    // The server agreed to a second forward for an address it already
    // forwards to us: there is one forward on its side, so one listener on
    // ours. The newest takes every open from here on; the older one hands
    // out what already waits for it, then its accept ends. It never cancels,
    // since the forward it would cancel is the newest listener's now.
    ListenerState& older = *slot->second;
    older.cancel_sent = true;
    older.closed = true;
    older.wake.notify();
    slot->second = listener;
  }
  std::erase_if(registered_, [](const std::weak_ptr<ListenerState>& l) { return l.expired(); });
  registered_.push_back(std::move(listener));
}

void Connection::withdraw(ListenerState& listener) {
  if (listener.closed) return;
  listener.closed = true;
  auto found = listeners_.find(listener.address);
  if (found != listeners_.end() && found->second.get() == &listener) listeners_.erase(found);
  listener.wake.notify();
}

void Connection::abandon(const std::shared_ptr<ListenerState>& listener) {
  withdraw(*listener);
  for (auto& channel : listener->waiting) {
    if (channel->released) continue;
    refuse(channel->remote_id, msg::kAdministrativelyProhibited, "listener closed");
    release(*channel);
  }
  listener->waiting.clear();
  if (listener->cancel_sent || ended_) return;
  // Nobody can wait for the answer any more; a detached task still sends the cancellation.
  asio::co_spawn(
      executor_,
      [self = shared_from_this(), listener]() -> asio::awaitable<void> { (void)co_await self->cancel_forward(listener); },
      asio::detached);
}

asio::awaitable<Error> Connection::cancel_forward(std::shared_ptr<ListenerState> listener) {
  // At most one cancellation per listener: a repeated close must not
  // withdraw a listener that a later request opened for the same address.
  if (listener->cancel_sent) co_return Error();
  listener->cancel_sent = true;
  Writer request;
  request.string(listener->host).u32(listener->port);
  Reply reply = co_await global_request("cancel-tcpip-forward", request.bytes());
  if (reply.error) co_return reply.error;
  if (!reply.ok) co_return Error("ssh: cancel-tcpip-forward request denied by peer");
  co_return Error();
}

ListenerHandle::~ListenerHandle() { connection_->abandon(state_); }

asio::awaitable<std::pair<std::shared_ptr<Channel>, Error>> ListenerHandle::accept() {
  ListenerState& listener = *state_;
  for (;;) {
    if (!listener.waiting.empty()) {
      auto channel = std::move(listener.waiting.front());
      listener.waiting.pop_front();
      if (channel->released) continue;
      channel->phase = ChannelState::Phase::Open;
      channel->receive_window = connection_->initial_window();
      connection_->recount(*channel);
      auto handle = std::make_shared<ChannelHandle>(connection_, channel);
      Error err = co_await connection_->write(msg::open_confirmation(
          channel->remote_id, channel->local_id, channel->receive_window, Connection::kForwardedMaxPacket));
      if (err) co_return std::pair{nullptr, err};
      // Only now may a window adjustment follow, should it have started short.
      connection_->give_back_window(*channel);
      co_return std::pair{std::move(handle), Error()};
    }
    // Opens that arrived before the close are handed out first.
    if (listener.closed || connection_->ended()) co_return std::pair{nullptr, Error::EndOfStream()};
    if (Error err = co_await listener.wake.wait()) co_return std::pair{nullptr, err};
  }
}

asio::awaitable<Error> ListenerHandle::close() {
  connection_->withdraw(*state_);
  co_return co_await connection_->cancel_forward(state_);
}

}  // namespace ostrel::ssh
