// Password authentication (RFC 4252 sections 5 and 8): the messages we send and
// the server's answers.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace ostrel::ssh {

Bytes encode_service_request(std::string_view service);
// Fails unless the payload accepts exactly `service`.
Error check_service_accept(std::span<const std::uint8_t> payload, std::string_view service);

Bytes encode_password_request(std::string_view user, std::string_view password);

// The server turned the login down: "ssh: unable to authenticate: <why>".
Error login_denied(std::string_view why);

// The error an SSH_MSG_USERAUTH_FAILURE stands for.
Error failure_error(std::span<const std::uint8_t> payload);

// Checks the form of SSH_MSG_USERAUTH_BANNER (whose text we drop).
Error check_banner(std::span<const std::uint8_t> payload);

}  // namespace ostrel::ssh
