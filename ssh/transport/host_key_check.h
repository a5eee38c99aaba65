// The host key check a client connection asks before it trusts the server.
// Apart from the rest of the client settings, so a check can be built and
// fuzzed without the coroutine types the dial settings carry.
#pragma once

#include <functional>
#include <string>

#include <asio/ip/tcp.hpp>

#include "base/error.h"

namespace ostrel::ssh {

class PublicKey;

// Asked once the server has proven possession of `key` (the exchange-hash
// signature verified). `dialled_address` is the host:port text given to dial,
// `remote` the address actually connected. An empty Error accepts the key.
using HostKeyCallback = std::function<Error(const std::string& dialled_address,
                                            const asio::ip::tcp::endpoint& remote,
                                            const PublicKey& key)>;

}  // namespace ostrel::ssh
