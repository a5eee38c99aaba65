/*
 * Joins the two layers of a connection: connects the transport, then builds a client on it, or
 * returns a null client with the error.
 */
#include "ssh/dial.h"

namespace ostrel::ssh {

asio::awaitable<std::pair<std::shared_ptr<Client>, Error>> dial(asio::any_io_executor executor,
                                                                 std::string address, ClientConfig config) {
  auto [transport, err] = co_await connect_transport(std::move(executor), std::move(address), std::move(config));
  if (err) co_return std::pair{nullptr, err};
  co_return std::pair{new_client(std::move(transport)), Error()};
}

}  // namespace ostrel::ssh
