/*
 * Builds the two payloads the client sends to log in with a password and turns the server's
 * answers into an Error, where an empty Error means the login may go on. The parse functions read
 * a payload through one MessageReader chain and give nullopt when its form is wrong; the check and
 * error functions build on them. A malformed payload gives a plain Error, while a well-formed
 * refusal goes through login_denied and carries Cause::Denied, so the two can be told apart.
 */
#include "ssh/transport/core/auth_password.h"

#include <string>
#include <vector>

#include "ssh/transport/core/kex_messages.h"
#include "ssh/transport/core/messages.h"
#include "ssh/wire/wire.h"

namespace ostrel::ssh {

std::optional<ServiceAccept> parse_service_accept(std::span<const std::uint8_t> payload) {
  ServiceAccept m;
  if (!MessageReader(payload).number(msg::kServiceAccept).string(m.service).end()) return std::nullopt;
  return m;
}

std::optional<UserauthFailure> parse_userauth_failure(std::span<const std::uint8_t> payload) {
  UserauthFailure m;
  if (!MessageReader(payload).number(msg::kUserauthFailure).name_list(m.methods).boolean(m.partial_success).end()) {
    return std::nullopt;
  }
  return m;
}

// The spans in the result own no bytes, so read them while the payload's buffer is still alive.
std::optional<UserauthBanner> parse_userauth_banner(std::span<const std::uint8_t> payload) {
  UserauthBanner m;
  if (!MessageReader(payload).number(msg::kUserauthBanner).string(m.message).string(m.language).end()) {
    return std::nullopt;
  }
  return m;
}

std::optional<PasswdChangereq> parse_passwd_changereq(std::span<const std::uint8_t> payload) {
  PasswdChangereq m;
  if (!MessageReader(payload).number(msg::kUserauthPasswdChangereq).string(m.prompt).string(m.language).end()) {
    return std::nullopt;
  }
  return m;
}

Bytes encode_service_request(std::string_view service) {
  return Writer().u8(msg::kServiceRequest).string(service).take();
}

Error check_service_accept(std::span<const std::uint8_t> payload, std::string_view service) {
  const auto accept = parse_service_accept(payload);
  if (!accept) return Error("ssh: malformed service accept");
  if (accept->service != service) return Error("ssh: server accepted a service we did not ask for");
  return {};
}

// The false flag marks an ordinary login; in RFC 4252 true would announce a password change with a
// new password after the old one.
Bytes encode_password_request(std::string_view user, std::string_view password) {
  return Writer()
      .u8(msg::kUserauthRequest)
      .string(user)
      .string("ssh-connection")
      .string("password")
      .boolean(false)
      .string(password)
      .take();
}

Error login_denied(std::string_view why) {
  return Error("ssh: unable to authenticate: " + std::string(why), Error::Cause::Denied);
}

Error failure_error(std::span<const std::uint8_t> payload) {
  const auto failure = parse_userauth_failure(payload);
  if (!failure) return Error("ssh: malformed authentication failure");
  const auto& [methods, partial] = *failure;
  // Tested before the method list: here the password was accepted, and the list names what must
  // follow, so a missing "password" would be misreported as a server that takes none.
  if (partial) return login_denied("server asks for a further method after the password");
  if (!offers(methods, "password")) {
    std::string listed;
    // The methods publickey and hostbased come out as "publickey hostbased".
    for (const auto& m : methods) listed += (listed.empty() ? "" : " ") + m;
    return login_denied("server does not take passwords (methods: " + listed + ")");
  }
  return login_denied("password refused");
}

Error check_banner(std::span<const std::uint8_t> payload) {
  if (!parse_userauth_banner(payload)) return Error("ssh: malformed authentication banner");
  return {};
}

Error password_change_error(std::span<const std::uint8_t> payload) {
  if (!parse_passwd_changereq(payload)) return Error("ssh: malformed password change request");
  return login_denied("server demands a password change");
}

}  // namespace ostrel::ssh
