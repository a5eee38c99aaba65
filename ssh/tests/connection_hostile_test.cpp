// A peer that breaks the connection protocol: the connection ends with a
// protocol error, and nothing grows without bound on the way.
#include <vector>

#include <asio/detached.hpp>

#include "ssh/connection.h"
#include "ssh/tests/connection_test_support.h"

namespace ostrel::ssh::testing {
namespace {

// The length prefix matches the n bytes, so a case built with this breaks the protocol by its
// recipient, amount or timing and not by its encoding.
Bytes data_message(std::uint32_t recipient, std::size_t n) {
  return Writer().u8(msg::kChannelData).u32(recipient).string(Bytes(n, 'x')).take();
}

// Each case runs with its own io_context, link and client, so a connection ended by one case
// cannot affect the next.
TEST_F(ConnectionTest, ProtocolViolationsEndTheConnection) {
  struct Case {
    std::string_view name;
    std::vector<Bytes> messages;  // sent after a session (client id 0, server id 9, window 100) is open
  };
  std::vector<Case> cases;
  {
    std::vector<Bytes> beyond;
    // The test never reads the channel, so no window is earned back. The chunks add up to at least
    // kWindow, and the single byte after them is beyond it in any case.
    for (std::uint32_t sent = 0; sent < Connection::kWindow; sent += 32768) beyond.push_back(data_message(0, 32768));
    beyond.push_back(data_message(0, 1));
    cases.push_back({"data beyond the window", std::move(beyond)});
  }
  // The channel opened with a window of 100, so adding 0xFFFFFFF0 gives 4294967380, above the
  // limit of 4294967295.
  cases.push_back({"window above 2^32-1",
                   {Writer().u8(msg::kChannelWindowAdjust).u32(0).u32(0xFFFFFFF0u).take(),
                    Writer().u8(msg::kChannelWindowAdjust).u32(0).u32(0x100u).take()}});
  cases.push_back({"data for an unknown channel", {data_message(77, 10)}});
  cases.push_back({"close for an unknown channel", {msg::channel_only(msg::kChannelClose, 4096)}});
  cases.push_back({"unsolicited global reply", {Bytes{msg::kRequestSuccess}}});
  cases.push_back({"unsolicited channel reply", {msg::channel_only(msg::kChannelSuccess, 0)}});
  cases.push_back({"confirmation for an open channel",
                   {Writer().u8(msg::kChannelOpenConfirmation).u32(0).u32(1).u32(1).u32(1).take()}});
  cases.push_back({"data after end of file", {msg::channel_only(msg::kChannelEof, 0), data_message(0, 1)}});
  cases.push_back({"data after close", {msg::channel_only(msg::kChannelClose, 0), data_message(0, 1)}});
  // The message stops after the sender's channel number; the window and maximum packet size that
  // must follow are absent.
  cases.push_back({"truncated open", {Writer().u8(msg::kChannelOpen).string("forwarded-tcpip").u32(1).take()}});
  // The length field promises 50 bytes and none follow.
  cases.push_back({"data length past the message", {Writer().u8(msg::kChannelData).u32(0).u32(50).take()}});
  cases.push_back({"empty message", {Bytes{}}});

  for (const Case& c : cases) {
    asio::io_context io;
    auto link = std::make_shared<FakeLink>(io.get_executor());
    auto client = new_client(make_fake_transport(link));
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // The open has to run as its own task: it finishes only once the confirmation sent below
          // arrives, and that must wait until the client's request has come out of the link.
          auto opening = start(io.get_executor(), client->open_session());
          co_await link->next();
          link->send(Writer().u8(msg::kChannelOpenConfirmation).u32(0).u32(9).u32(100).u32(32768).take());
          auto [ch, err] = co_await result(opening);
          EXPECT_FALSE(err);
          // All messages are sent without waiting in between, so those after the offending one may
          // reach a connection that has already ended.
          for (const Bytes& m : c.messages) link->send(m);
          Error end = co_await client->wait();
          EXPECT_NE(end.message().find("protocol error"), std::string::npos) << c.name << ": " << end.message();
          EXPECT_TRUE(link->closed()) << c.name;
          done = true;
        },
        asio::detached);
    // The coroutine is detached, so a client that never ends would go unnoticed by it. The time
    // limit returns control here, and done is then still false, which fails the case instead of
    // hanging the test.
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(done) << c.name;
  }
}

TEST_F(ConnectionTest, UnknownMessageNumbersAreIgnored) {
  run([&]() -> asio::awaitable<void> {
    link->send(Bytes{120, 1, 2, 3});
    link->send(Bytes{200});
    // This request wants a reply. The answer shows that the client has read past the two unknown
    // messages, so the link is not checked too early.
    link->send(Writer().u8(msg::kGlobalRequest).string("keepalive@openssh.com").boolean(true).take());
    co_await expect(msg::kRequestFailure);
    EXPECT_FALSE(link->closed());
  });
}

TEST_F(ConnectionTest, RequestFloodAgainstAStalledWriterIsBounded) {
  run([&]() -> asio::awaitable<void> {
    link->stall_writes(true);
    const Bytes request = Writer().u8(msg::kGlobalRequest).string("keepalive@openssh.com").boolean(true).take();
    // The loop sends kMaxQueuedMessages + 2 requests, each wanting a reply that cannot leave. Even
    // if the stalled writer has taken one reply off the queue, the rest still exceed the limit.
    for (std::size_t i = 0; i <= Connection::kMaxQueuedMessages + 1; ++i) link->send(request);
    Error end = co_await client->wait();
    EXPECT_NE(end.message().find("protocol error"), std::string::npos) << end.message();
  });
}

}  // namespace
}  // namespace ostrel::ssh::testing
