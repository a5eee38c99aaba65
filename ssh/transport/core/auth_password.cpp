#include "ssh/transport/core/auth_password.h"

#include <string>
#include <vector>

#include "ssh/transport/core/kex_messages.h"
#include "ssh/transport/core/messages.h"
#include "ssh/wire/wire.h"

namespace ostrel::ssh {

Bytes encode_service_request(std::string_view service) {
  return Writer().u8(msg::kServiceRequest).string(service).take();
}

Error check_service_accept(std::span<const std::uint8_t> payload, std::string_view service) {
  Reader r(payload);
  std::uint8_t type = 0;
  std::string name;
  if (!r.u8(type) || type != msg::kServiceAccept || !r.string(name) || !r.at_end()) {
    return Error("ssh: malformed service accept");
  }
  if (name != service) return Error("ssh: server accepted a service we did not ask for");
  return {};
}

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
  Reader r(payload);
  std::uint8_t type = 0;
  std::vector<std::string> methods;
  bool partial = false;
  if (!r.u8(type) || type != msg::kUserauthFailure || !r.name_list(methods) || !r.boolean(partial) || !r.at_end()) {
    return Error("ssh: malformed authentication failure");
  }
  if (partial) return login_denied("server asks for a further method after the password");
  if (!offers(methods, "password")) {
    std::string listed;
    for (const auto& m : methods) listed += (listed.empty() ? "" : " ") + m;
    return login_denied("server does not take passwords (methods: " + listed + ")");
  }
  return login_denied("password refused");
}

Error check_banner(std::span<const std::uint8_t> payload) {
  Reader r(payload);
  std::uint8_t type = 0;
  std::span<const std::uint8_t> text, language;
  if (!r.u8(type) || type != msg::kUserauthBanner || !r.string(text) || !r.string(language) || !r.at_end()) {
    return Error("ssh: malformed authentication banner");
  }
  return {};
}

}  // namespace ostrel::ssh
