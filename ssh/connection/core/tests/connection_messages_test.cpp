// The forms of the messages a server sends the connection layer: each parser
// against every way a body can be cut, lengthened or lie about a length, and
// the core ending the connection on the same bytes with its protocol error.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ssh/connection/core/connection_core.h"
#include "ssh/connection/core/connection_messages.h"
#include "ssh/connection/core/connection_state.h"
#include "ssh/connection/core/tests/connection_script.h"
#include "ssh/wire/wire.h"

namespace ostrel::ssh::testing {
namespace {

Bytes copy(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// A message of our own builders without its number, as the parsers take it.
Bytes body_of(const Bytes& message) { return copy(std::span(message).subspan(1)); }

std::string text(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// One message form: a well-formed body and what its parser makes of a body.
struct Form {
  std::string_view name;
  Bytes body;
  // Where each string's length sits in `body`.
  std::vector<std::size_t> length_fields;
  // The message's last field is the rest: trailing bytes belong to it.
  bool ends_in_rest = false;
  // The parser's verdict, and the rest it found (empty for other forms).
  std::function<std::optional<Bytes>(std::span<const std::uint8_t>)> parse;
};

template <typename Message>
std::function<std::optional<Bytes>(std::span<const std::uint8_t>)> fixed(
    std::optional<Message> (*parser)(std::span<const std::uint8_t>)) {
  return [parser](std::span<const std::uint8_t> body) -> std::optional<Bytes> {
    if (!parser(body)) return std::nullopt;
    return Bytes{};
  };
}

template <typename Message, typename Rest>
std::function<std::optional<Bytes>(std::span<const std::uint8_t>)> with_rest(
    std::optional<Message> (*parser)(std::span<const std::uint8_t>), Rest Message::*rest) {
  return [parser, rest](std::span<const std::uint8_t> body) -> std::optional<Bytes> {
    const auto m = parser(body);
    if (!m) return std::nullopt;
    return copy((*m).*rest);
  };
}

std::vector<Form> forms() {
  const Bytes port_data = Writer().u32(6000).take();
  return {
      {"global request", body_of(msg::global_request("hostkeys-00@openssh.com", false, port_data)), {0}, true,
       with_rest(&msg::parse_global_request, &msg::GlobalRequest::data)},
      {"request success", port_data, {}, true, with_rest(&msg::parse_request_success, &msg::GlobalReply::data)},
      {"channel open", body_of(msg::channel_open("x11", 5, 1 << 20, 32768)), {0}, true,
       with_rest(&msg::parse_channel_open, &msg::ChannelOpen::type_data)},
      {"forwarded-tcpip open data", Writer().string("127.0.0.1").u32(5000).string("10.0.0.1").u32(40000).take(),
       {0, 17}, false, fixed(&msg::parse_forwarded_tcpip)},
      {"open confirmation", body_of(msg::open_confirmation(3, 5, 1 << 20, 32768)), {}, true,
       with_rest(&msg::parse_open_confirmation, &msg::OpenConfirmation::type_data)},
      {"open failure", body_of(msg::open_failure(3, msg::kConnectFailed, "no route")), {8, 20}, false,
       fixed(&msg::parse_open_failure)},
      {"window adjust", body_of(msg::window_adjust(3, 65536)), {}, false, fixed(&msg::parse_window_adjust)},
      {"channel data", Writer().u32(3).string("rows").take(), {4}, false, fixed(&msg::parse_channel_data)},
      {"extended data", Writer().u32(3).u32(1).string("warning").take(), {8}, false,
       fixed(&msg::parse_extended_data)},
      {"channel request", body_of(msg::channel_request(3, "exit-status", false, port_data)), {4}, true,
       with_rest(&msg::parse_channel_request, &msg::ChannelRequest::data)},
      {"eof, close, success or failure", body_of(msg::channel_only(msg::kChannelEof, 3)), {}, false,
       fixed(&msg::parse_channel_only)},
  };
}

TEST(ConnectionMessages, EveryFormFailsCutShortAndOnTrailingBytesUnlessItEndsInTheRest) {
  for (const Form& form : forms()) {
    SCOPED_TRACE(form.name);
    const auto whole = form.parse(form.body);
    ASSERT_TRUE(whole);

    // Cut at every byte of the fixed fields, so within and between each field.
    const std::size_t fixed_size = form.body.size() - whole->size();
    for (std::size_t cut = 0; cut < fixed_size; ++cut) {
      EXPECT_FALSE(form.parse(std::span(form.body).first(cut))) << "cut to " << cut << " bytes";
    }

    Bytes trailing = form.body;
    trailing.push_back(0xEE);
    const auto longer = form.parse(trailing);
    if (form.ends_in_rest) {
      ASSERT_TRUE(longer);
      EXPECT_EQ(longer->size(), whole->size() + 1);
      EXPECT_EQ(longer->back(), 0xEE);
    } else {
      EXPECT_FALSE(longer) << "a byte after the last field";
    }

    // A length reaching past the message, by one byte or by nearly 4 GiB.
    for (const std::size_t at : form.length_fields) {
      const std::size_t past = form.body.size() - at - 4 + 1;
      for (const std::uint32_t length : {static_cast<std::uint32_t>(past), 0xFFFFFFFFu}) {
        Bytes lying = form.body;
        Writer w;
        w.u32(length);
        std::copy(w.bytes().begin(), w.bytes().end(), lying.begin() + static_cast<std::ptrdiff_t>(at));
        EXPECT_FALSE(form.parse(lying)) << "length " << length << " at " << at;
      }
    }
  }
}

// Each parser reads the fields in the order our own builders write them.
TEST(ConnectionMessages, ParsersReadWhatTheBuildersWrite) {
  const Bytes data{0, 0, 0, 1};
  // The parsed views point into these bodies.
  const Bytes request_body = body_of(msg::global_request("keepalive@x", true, data));
  const Bytes open_body = body_of(msg::channel_open("session", 5, 7, 9));
  const Bytes channel_request_body = body_of(msg::channel_request(8, "exec", true, data));
  const Bytes extended_body = Writer().u32(3).u32(1).string("warning").take();

  const auto request = msg::parse_global_request(request_body);
  ASSERT_TRUE(request);
  EXPECT_EQ(text(request->type), "keepalive@x");
  EXPECT_TRUE(request->want_reply);
  EXPECT_EQ(copy(request->data), data);

  const auto open = msg::parse_channel_open(open_body);
  ASSERT_TRUE(open);
  EXPECT_EQ(text(open->type), "session");
  EXPECT_EQ(std::tuple(open->sender, open->window, open->max_packet), std::tuple(5u, 7u, 9u));
  EXPECT_TRUE(open->type_data.empty());

  const auto confirmation = msg::parse_open_confirmation(body_of(msg::open_confirmation(1, 2, 3, 4)));
  ASSERT_TRUE(confirmation);
  EXPECT_EQ(std::tuple(confirmation->recipient, confirmation->sender, confirmation->window, confirmation->max_packet),
            std::tuple(1u, 2u, 3u, 4u));

  const auto failure = msg::parse_open_failure(body_of(msg::open_failure(6, msg::kResourceShortage, "full")));
  ASSERT_TRUE(failure);
  EXPECT_EQ(std::tuple(failure->recipient, failure->reason, failure->description),
            std::tuple(6u, msg::kResourceShortage, std::string("full")));

  const auto adjust = msg::parse_window_adjust(body_of(msg::window_adjust(6, 1234)));
  ASSERT_TRUE(adjust);
  EXPECT_EQ(std::tuple(adjust->recipient, adjust->bytes), std::tuple(6u, 1234u));

  const auto channel_request = msg::parse_channel_request(channel_request_body);
  ASSERT_TRUE(channel_request);
  EXPECT_EQ(channel_request->recipient, 8u);
  EXPECT_EQ(text(channel_request->type), "exec");
  EXPECT_TRUE(channel_request->want_reply);
  EXPECT_EQ(copy(channel_request->data), data);

  const auto close = msg::parse_channel_only(body_of(msg::channel_only(msg::kChannelClose, 11)));
  ASSERT_TRUE(close);
  EXPECT_EQ(close->recipient, 11u);

  const auto extended = msg::parse_extended_data(extended_body);
  ASSERT_TRUE(extended);
  EXPECT_EQ(std::tuple(extended->recipient, extended->data_type, text(extended->data)),
            std::tuple(3u, 1u, std::string("warning")));

  const auto forwarded =
      msg::parse_forwarded_tcpip(Writer().string("::1").u32(5000).string("10.0.0.1").u32(40000).take());
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(std::tuple(forwarded->connected_address, forwarded->connected_port, forwarded->originator_address,
                       forwarded->originator_port),
            std::tuple(std::string("::1"), 5000u, std::string("10.0.0.1"), 40000u));
}

TEST(ConnectionMessages, AForwardSuccessCarriesTheBoundPortOrNothing) {
  struct Case {
    const char* what;
    Bytes data;
    std::optional<std::optional<std::uint32_t>> port;  // nullopt: malformed
  };
  const Case cases[] = {
      {"nothing", {}, std::optional<std::uint32_t>()},
      {"the bound port", {0, 0, 0x9c, 0x40}, std::optional<std::uint32_t>(40000)},
      {"a port cut short", {0, 0, 0x9c}, std::nullopt},
      {"a byte after the port", {0, 0, 0x9c, 0x40, 0}, std::nullopt},
      {"a byte alone", {7}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto success = msg::parse_forward_success(c.data);
    ASSERT_EQ(success.has_value(), c.port.has_value()) << c.what;
    if (success) {
      EXPECT_EQ(success->bound_port, *c.port) << c.what;
    }
  }
}

// A core with a session open (local 0, the server's 9) holding a request
// that waits for its reply, a second session being opened (local 1), a
// global request waiting and a listener for 127.0.0.1:5000.
struct ServedCore {
  ServedCore() {
    open = core.open_session(TimePoint())->id;
    opening = core.open_session(TimePoint())->id;
    EXPECT_TRUE(open.local == 0 && opening.local == 1);
    EXPECT_FALSE(core.receive(msg::open_confirmation(0, 9, 1 << 20, 32768)));
    request = core.expect_channel_reply(open, "exec", TimePoint());
    global = core.expect_global_reply("tcpip-forward", {}, TimePoint());
    listener = core.add_listener("127.0.0.1", 5000);
    drain(core);
  }

  ConnectionCore core{[](const Error&, bool) {}, std::chrono::seconds(60)};
  ChannelId open, opening;
  std::shared_ptr<ReplyWaiter> request, global;
  ListenerId listener = 0;
};

// Bytes after the last field, or a last field cut short, end the connection
// with the message's protocol error; the same message as sent is taken.
TEST(ConnectionMessages, TheCoreEndsTheConnectionOnTrailingOrMissingBytes) {
  struct Case {
    Bytes message;
    std::string error;
  };
  const Case cases[] = {
      {Bytes{msg::kRequestFailure}, "bad global request reply"},
      {msg::open_failure(1, msg::kConnectFailed, "no route"), "bad open failure"},
      {msg::window_adjust(0, 4096), "bad window adjust"},
      {Writer().u8(msg::kChannelData).u32(0).string("rows").take(), "bad channel data"},
      {Writer().u8(msg::kChannelExtendedData).u32(0).u32(1).string("warning").take(), "bad channel data"},
      {msg::channel_only(msg::kChannelEof, 0), "bad channel eof or close"},
      {msg::channel_only(msg::kChannelClose, 0), "bad channel eof or close"},
      {msg::channel_only(msg::kChannelSuccess, 0), "bad channel request reply"},
      {msg::channel_only(msg::kChannelFailure, 0), "bad channel request reply"},
      {Writer()
           .u8(msg::kChannelOpen)
           .string("forwarded-tcpip")
           .u32(20)
           .u32(1 << 20)
           .u32(32768)
           .string("127.0.0.1")
           .u32(5000)
           .string("10.0.0.1")
           .u32(40000)
           .take(),
       "bad forwarded-tcpip open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error + " from message " + std::to_string(c.message[0]));
    {
      ServedCore served;
      EXPECT_FALSE(served.core.receive(c.message));
      EXPECT_FALSE(served.core.ended());
    }
    std::vector<Bytes> broken_forms{c.message};
    broken_forms.back().push_back(0);
    // A message of its number alone has no field to cut.
    if (c.message.size() > 1) broken_forms.emplace_back(c.message.begin(), c.message.end() - 1);
    for (const Bytes& broken : broken_forms) {
      ServedCore served;
      EXPECT_EQ(served.core.receive(broken).message(), "ssh: protocol error: " + c.error);
      EXPECT_TRUE(served.core.ended());
      EXPECT_EQ(served.core.end_reason().message(), "ssh: protocol error: " + c.error);
    }
  }
}

// Data whose form depends on a type (what a real server adds to its
// requests, replies and confirmations) is taken, whatever it holds.
TEST(ConnectionMessages, TheCoreTakesTypeSpecificDataAfterTheFixedFields) {
  ServedCore served;
  ConnectionCore& core = served.core;
  const Bytes keys = Writer().string("ssh-ed25519 key blob").string("another").take();
  EXPECT_FALSE(core.receive(msg::global_request("hostkeys-00@openssh.com", false, keys)));
  EXPECT_FALSE(core.receive(msg::channel_request(0, "exit-status", false, Bytes{0, 0, 0, 0})));
  EXPECT_FALSE(core.receive(msg::channel_request(0, "eow@openssh.com", true, {})));
  EXPECT_EQ(take_message(core), msg::channel_only(msg::kChannelFailure, 9));

  Bytes confirmation = msg::open_confirmation(1, 10, 1 << 20, 32768);
  confirmation.push_back(0x42);
  EXPECT_FALSE(core.receive(confirmation));
  EXPECT_EQ(core.channel_state(served.opening)->phase, ChannelState::Phase::Open);
  EXPECT_EQ(core.remote_id(served.opening), 10u);

  Bytes success{msg::kRequestSuccess, 0, 0, 0x13, 0x88};
  EXPECT_FALSE(core.receive(success));
  ASSERT_TRUE(served.global->done);
  EXPECT_TRUE(served.global->ok);
  EXPECT_EQ(served.global->data, (Bytes{0, 0, 0x13, 0x88}));
  EXPECT_FALSE(core.ended());
}

}  // namespace
}  // namespace ostrel::ssh::testing
