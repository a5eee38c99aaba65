// The SSH client as the agent uses it: dial, then the connection layer's
// session channel, requests and remote port forwarding.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/error.h"
#include "ssh/connection/connection_api.h"
#include "ssh/transport/client_config.h"

namespace ostrel::ssh {

// connect_transport, then new_client.
asio::awaitable<std::pair<std::shared_ptr<Client>, Error>> dial(asio::any_io_executor executor,
                                                                 std::string address, ClientConfig config);

}  // namespace ostrel::ssh
