// Password authentication (RFC 4252 sections 5 and 8): the messages we send and
// the server's answers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::ssh {

// The server's messages, each parsed from the whole payload (its number
// included); a missing field or a byte after the last one fails it.

struct ServiceAccept {
  std::string service;
};
std::optional<ServiceAccept> parse_service_accept(std::span<const std::uint8_t> payload);

struct UserauthFailure {
  std::vector<std::string> methods;  // that may continue
  bool partial_success = false;
};
std::optional<UserauthFailure> parse_userauth_failure(std::span<const std::uint8_t> payload);

struct UserauthBanner {
  std::span<const std::uint8_t> message;
  std::span<const std::uint8_t> language;
};
std::optional<UserauthBanner> parse_userauth_banner(std::span<const std::uint8_t> payload);

struct PasswdChangereq {
  std::span<const std::uint8_t> prompt;
  std::span<const std::uint8_t> language;
};
std::optional<PasswdChangereq> parse_passwd_changereq(std::span<const std::uint8_t> payload);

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

// The error an SSH_MSG_USERAUTH_PASSWD_CHANGEREQ stands for: we never change
// the password, so the login is over.
Error password_change_error(std::span<const std::uint8_t> payload);

}  // namespace ostrel::ssh
