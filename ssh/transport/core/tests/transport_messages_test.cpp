// The forms of the transport and login messages a server sends: each parser
// against every way a payload can be cut, lengthened, renumbered or lie about
// a length. None of them ends in data of open form, so all are held to their
// last field.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ssh/transport/core/auth_password.h"
#include "ssh/transport/core/kex_messages.h"
#include "ssh/transport/core/messages.h"
#include "ssh/wire/wire.h"

namespace ostrel::ssh {
namespace {

// One message form under test: a well-formed payload, the offsets that the corruption loop
// overwrites, and a check that hides which kind of parser stands behind it. An empty length_fields
// means the form holds no string, so that loop does nothing for it.
struct Form {
  std::string_view name;
  Bytes payload;
  std::vector<std::size_t> length_fields;  // where each string's length sits
  std::function<bool(std::span<const std::uint8_t>)> parses;
};

// Wraps a parser that reports failure as an empty optional. Message is deduced from the function
// pointer, so the table can list parsers of different result types under one signature; the parsed
// value itself is dropped.
template <typename Message>
std::function<bool(std::span<const std::uint8_t>)> parsed_by(std::optional<Message> (*parser)(std::span<const std::uint8_t>)) {
  return [parser](std::span<const std::uint8_t> payload) { return parser(payload).has_value(); };
}

// The overload for parsers that return an Error beside the message. An Error converts to true when
// it holds a failure, hence the negation.
template <typename Message>
std::function<bool(std::span<const std::uint8_t>)> parsed_by(std::pair<Message, Error> (*parser)(std::span<const std::uint8_t>)) {
  return [parser](std::span<const std::uint8_t> payload) { return !parser(payload).second; };
}

// Serves messages that consist of their number alone, which have no parser of their own; the
// number is captured because is_bare() needs it as well as the payload.
std::function<bool(std::span<const std::uint8_t>)> bare(std::uint8_t number) {
  return [number](std::span<const std::uint8_t> payload) { return msg::is_bare(payload, number); };
}

// The offsets are counted by hand from the fields before them and must be recounted when a sample
// text changes. In DISCONNECT the number takes 1 byte and the reason 4, so the first length sits
// at 5; its 4 bytes and "bye" put the next at 12. KEXINIT's 17 is the number plus the 16-byte
// cookie.
std::vector<Form> forms() {
  const Bytes kexinit = encode_kexinit(client_kexinit(algorithm_preferences(AlgorithmSettings{}).first, false));
  return {
      {"DISCONNECT", Writer().u8(msg::kDisconnect).u32(11).string("bye").string("en").take(), {5, 12},
       parsed_by(&msg::parse_disconnect)},
      {"IGNORE", Writer().u8(msg::kIgnore).string("padding").take(), {1}, parsed_by(&msg::parse_ignore)},
      {"DEBUG", Writer().u8(msg::kDebug).boolean(true).string("hi").string("en").take(), {2, 8},
       parsed_by(&msg::parse_debug)},
      {"UNIMPLEMENTED", Writer().u8(msg::kUnimplemented).u32(7).take(), {}, parsed_by(&msg::parse_unimplemented)},
      {"KEXINIT", kexinit, {17}, parsed_by(&parse_kexinit)},
      {"NEWKEYS", Bytes{msg::kNewKeys}, {}, bare(msg::kNewKeys)},
      {"KEX_ECDH_REPLY",
       Writer().u8(msg::kKexEcdhReply).string("host key blob").string(Bytes(32, 9)).string("signature").take(),
       {1, 18, 54},
       parsed_by(&parse_ecdh_reply)},
      {"SERVICE_ACCEPT", Writer().u8(msg::kServiceAccept).string("ssh-userauth").take(), {1},
       parsed_by(&parse_service_accept)},
      {"USERAUTH_FAILURE",
       Writer().u8(msg::kUserauthFailure).name_list({"publickey", "password"}).boolean(false).take(), {1},
       parsed_by(&parse_userauth_failure)},
      {"USERAUTH_SUCCESS", Bytes{msg::kUserauthSuccess}, {}, bare(msg::kUserauthSuccess)},
      {"USERAUTH_BANNER", Writer().u8(msg::kUserauthBanner).string("welcome").string("").take(), {1, 12},
       parsed_by(&parse_userauth_banner)},
      {"USERAUTH_PASSWD_CHANGEREQ",
       Writer().u8(msg::kUserauthPasswdChangereq).string("expired").string("en").take(), {1, 12},
       parsed_by(&parse_passwd_changereq)},
  };
}

TEST(TransportMessages, EveryFormHoldsOnlyForExactlyItsFields) {
  for (const Form& form : forms()) {
    SCOPED_TRACE(form.name);
    // The untouched payload has to parse first, or the rejections below would prove nothing.
    ASSERT_TRUE(form.parses(form.payload));

    // Starts at 0, so each parser also meets an empty payload, and stops one byte short of the
    // whole.
    for (std::size_t cut = 0; cut < form.payload.size(); ++cut) {
      EXPECT_FALSE(form.parses(std::span(form.payload).first(cut))) << "cut to " << cut << " bytes";
    }

    Bytes trailing = form.payload;
    trailing.push_back(0);
    EXPECT_FALSE(form.parses(trailing)) << "a byte after the last field";

    Bytes renumbered = form.payload;
    // 15 is the number of no form in the table, so a parser that skips its number check is caught
    // here.
    renumbered[0] = 15;
    EXPECT_FALSE(form.parses(renumbered)) << "another message number";

    for (const std::size_t at : form.length_fields) {
      // The smallest length that overruns the payload. For DISCONNECT's 18 bytes and the field at
      // 5, 9 bytes follow the length, so 10 is tried. The second value, the largest a u32 holds,
      // catches a bounds check whose addition wraps.
      const std::size_t past = form.payload.size() - at - 4 + 1;
      for (const std::uint32_t length : {static_cast<std::uint32_t>(past), 0xFFFFFFFFu}) {
        Bytes lying = form.payload;
        const Bytes field = Writer().u32(length).take();
        std::copy(field.begin(), field.end(), lying.begin() + static_cast<std::ptrdiff_t>(at));
        EXPECT_FALSE(form.parses(lying)) << "length " << length << " at " << at;
      }
    }
  }
}

// The login's answers keep the errors they stand for once well-formed, and
// are malformed on any other form.
TEST(TransportMessages, LoginAnswersNameWhatTheyMean) {
  const Bytes changereq = Writer().u8(msg::kUserauthPasswdChangereq).string("expired").string("en").take();
  // Even a well-formed request yields an error, since the login cannot go on; the Denied cause
  // tells it apart by more than its text.
  const Error change = password_change_error(changereq);
  EXPECT_EQ(change.message(), "ssh: unable to authenticate: server demands a password change");
  EXPECT_EQ(change.cause(), Error::Cause::Denied);
  // Without the language field the same message counts as malformed, not as a demand for a new
  // password.
  const Bytes no_language = Writer().u8(msg::kUserauthPasswdChangereq).string("expired").take();
  EXPECT_EQ(password_change_error(no_language).message(), "ssh: malformed password change request");

  Bytes failure = Writer().u8(msg::kUserauthFailure).name_list({"password"}).boolean(false).take();
  EXPECT_EQ(failure_error(failure).message(), "ssh: unable to authenticate: password refused");
  failure.push_back(0);
  EXPECT_EQ(failure_error(failure).message(), "ssh: malformed authentication failure");

  Bytes accept = Writer().u8(msg::kServiceAccept).string("ssh-userauth").take();
  // A false Error means the accept was taken; the byte added next turns the same payload into a
  // failure.
  EXPECT_FALSE(check_service_accept(accept, "ssh-userauth"));
  accept.push_back(0);
  EXPECT_EQ(check_service_accept(accept, "ssh-userauth").message(), "ssh: malformed service accept");
}

}  // namespace
}  // namespace ostrel::ssh
