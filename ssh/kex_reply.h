// SSH_MSG_KEX_ECDH_REPLY (RFC 5656 section 4; RFC 8731 uses the same form).
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "base/error.h"

namespace ostrel::ssh {

struct KexReply {
  Bytes host_key;      // K_S
  Bytes server_public; // Q_S
  Bytes signature;     // the signature blob over the exchange hash
};

std::pair<KexReply, Error> parse_kex_reply(std::span<const std::uint8_t> payload);

// SSH_MSG_KEX_ECDH_INIT carrying Q_C.
Bytes encode_kex_init(std::span<const std::uint8_t> client_public);

}  // namespace ostrel::ssh
