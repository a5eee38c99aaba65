// A peer that breaks the connection protocol: the connection ends with a
// protocol error, and nothing grows without bound on the way.
#include <vector>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "ssh/connection/connection.h"
#include "ssh/connection/testing/connection_test_support.h"

namespace ostrel::ssh::testing {
namespace {

// Plays the server's side by hand over a fake link and checks how the client's connection ends
// when that server breaks the protocol, floods it or stays silent. Where a test is a table of
// cases, each one gets its own io_context, link and client, because a case ends its connection. A
// coroutine sends the scripted messages and then waits for the connection to end. It sets a flag
// as its last step, so a coroutine that hangs fails the test when run_for expires instead of
// passing unnoticed.
Bytes data_message(std::uint32_t recipient, std::size_t n) {
  return Writer().u8(msg::kChannelData).u32(recipient).string(Bytes(n, 'x')).take();
}

TEST_F(ConnectionTest, ProtocolViolationsEndTheConnection) {
  struct Case {
    std::string_view name;
    // The client is always given its own id, 0, as recipient; 9 is the id it would address the
    // server by.
    std::vector<Bytes> messages;  // sent after a session (client id 0, server id 9, window 100) is open
  };
  std::vector<Case> cases;
  {
    std::vector<Bytes> beyond;
    // Whole 32768-byte messages cover at least the full window, and nobody reads the channel, so
    // the single byte after them has no window left.
    for (std::uint32_t sent = 0; sent < ConnectionCore::kWindow; sent += 32768) beyond.push_back(data_message(0, 32768));
    beyond.push_back(data_message(0, 1));
    cases.push_back({"data beyond the window", std::move(beyond)});
  }
  // The window opens at 100, and 100 + 0xFFFFFFF0 = 4294967380, which is already past 4294967295;
  // the second adjustment adds 256 more.
  cases.push_back({"window above 2^32-1",
                   {Writer().u8(msg::kChannelWindowAdjust).u32(0).u32(0xFFFFFFF0u).take(),
                    Writer().u8(msg::kChannelWindowAdjust).u32(0).u32(0x100u).take()}});
  cases.push_back({"data for an unknown channel", {data_message(77, 10)}});
  cases.push_back({"close for an unknown channel", {msg::channel_only(msg::kChannelClose, 4096)}});
  // The client has sent no global request, so there is nothing this reply could belong to.
  cases.push_back({"unsolicited global reply", {Bytes{msg::kRequestSuccess}}});
  cases.push_back({"unsolicited channel reply", {msg::channel_only(msg::kChannelSuccess, 0)}});
  // Channel 0 was confirmed during the setup, so a second confirmation finds no open still
  // waiting.
  cases.push_back({"confirmation for an open channel",
                   {Writer().u8(msg::kChannelOpenConfirmation).u32(0).u32(1).u32(1).u32(1).take()}});
  // One byte fits the window easily, so the order is the only thing wrong here.
  cases.push_back({"data after end of file", {msg::channel_only(msg::kChannelEof, 0), data_message(0, 1)}});
  cases.push_back({"data after close", {msg::channel_only(msg::kChannelClose, 0), data_message(0, 1)}});
  // The message stops after the sender's channel id, without the initial window and the maximum
  // packet size.
  cases.push_back({"truncated open", {Writer().u8(msg::kChannelOpen).string("forwarded-tcpip").u32(1).take()}});
  // The string's length field claims 50 bytes, but none follow it.
  cases.push_back({"data length past the message", {Writer().u8(msg::kChannelData).u32(0).u32(50).take()}});
  // There is not even a message number to read.
  cases.push_back({"empty message", {Bytes{}}});

  for (const Case& c : cases) {
    asio::io_context io;
    auto link = std::make_shared<FakeLink>(io.get_executor());
    auto client = new_client(make_fake_transport(link));
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // The open runs as its own task, since this coroutine has to send the confirmation that
          // the open waits for.
          auto opening = start(io.get_executor(), client->open_session());
          co_await link->next();
          link->send(Writer().u8(msg::kChannelOpenConfirmation).u32(0).u32(9).u32(100).u32(32768).take());
          auto [ch, err] = co_await result(opening);
          EXPECT_FALSE(err);
          for (const Bytes& m : c.messages) link->send(m);
          // Comes back only when the connection has ended, so the checks on the link below see its
          // final state.
          Error end = co_await client->wait();
          EXPECT_NE(end.message().find("protocol error"), std::string::npos) << c.name << ": " << end.message();
          EXPECT_TRUE(link->closed()) << c.name;
          // The server is told it broke the protocol, and how, not that we simply left.
          EXPECT_EQ(link->protocol_failure().message(), end.message()) << c.name;
          done = true;
        },
        asio::detached);
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(done) << c.name;
  }
}

TEST_F(ConnectionTest, UnknownMessageNumbersAreIgnored) {
  run([&]() -> asio::awaitable<void> {
    link->send(Bytes{120, 1, 2, 3});
    link->send(Bytes{200});
    // A request that wants a reply serves as a probe: its failure reply shows that the connection
    // read past both unknown messages and still works.
    link->send(Writer().u8(msg::kGlobalRequest).string("keepalive@openssh.com").boolean(true).take());
    co_await expect(msg::kRequestFailure);
    EXPECT_FALSE(link->closed());
  });
}

TEST_F(ConnectionTest, RequestFloodAgainstAStalledWriterIsBounded) {
  run([&]() -> asio::awaitable<void> {
    link->stall_writes(true);
    const Bytes request = Writer().u8(msg::kGlobalRequest).string("keepalive@openssh.com").boolean(true).take();
    // Each request asks for a reply that cannot leave. The loop sends two more than the queue's
    // cap, so the cap is passed even if the stalled writer has already taken one reply off the
    // queue.
    for (std::size_t i = 0; i <= ConnectionCore::kMaxQueuedMessages + 1; ++i) link->send(request);
    Error end = co_await client->wait();
    EXPECT_NE(end.message().find("protocol error"), std::string::npos) << end.message();
  });
}

TEST(ConnectionDeadline, AServerThatNeverAnswersEndsTheConnectionNamingTheWait) {
  using namespace std::chrono_literals;
  struct Case {
    std::string_view wait;  // as the error names it
    // Plays the server up to the request it then leaves unanswered; returns
    // the client operation's outcome.
    std::function<asio::awaitable<Error>(asio::any_io_executor, Client&, FakeLink&)> play;
  };
  // Answers the open, so that a later request on the channel is the one left waiting. The channel
  // is null if the open failed, which the caller has to check.
  const auto session = [](asio::any_io_executor ex, Client& client, FakeLink& link)
      -> asio::awaitable<std::shared_ptr<Channel>> {
    auto opening = start(ex, client.open_session());
    co_await link.next();
    link.send(Writer().u8(msg::kChannelOpenConfirmation).u32(0).u32(9).u32(1 << 20).u32(32768).take());
    auto [channel, err] = co_await result(opening);
    co_return channel;
  };
  const Case cases[] = {
      {"the session open",
       [](asio::any_io_executor, Client& client, FakeLink&) -> asio::awaitable<Error> {
         auto [channel, err] = co_await client.open_session();
         co_return err;
       }},
      {"tcpip-forward",
       [](asio::any_io_executor, Client& client, FakeLink&) -> asio::awaitable<Error> {
         auto [listener, err] = co_await client.listen("tcp", "127.0.0.1:5000");
         co_return err;
       }},
      {"cancel-tcpip-forward",
       [](asio::any_io_executor ex, Client& client, FakeLink& link) -> asio::awaitable<Error> {
         // Started as a task because the reply it waits for is sent from this same coroutine.
         auto listening = start(ex, client.listen("tcp", "127.0.0.1:5000"));
         co_await link.next();
         // A bare success is a full answer here: a port number follows only when the client asked
         // for port 0.
         link.send(Bytes{msg::kRequestSuccess});
         auto [listener, err] = co_await result(listening);
         if (err) co_return Error("listen failed: " + err.message());
         co_return co_await listener->close();
       }},
      {"the exec request",
       [session](asio::any_io_executor ex, Client& client, FakeLink& link) -> asio::awaitable<Error> {
         auto channel = co_await session(ex, client, link);
         if (!channel) co_return Error("no session");
         // The true asks for a reply; without it there would be no answer to wait for.
         co_return co_await channel->send_request("exec", true, {});
       }},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    auto link = std::make_shared<FakeLink>(io.get_executor());
    auto client = new_client(make_fake_transport(link), 150ms);
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          Error outcome = co_await c.play(io.get_executor(), *client, *link);
          Error end = co_await client->wait();
          // For example "ssh: no answer to tcpip-forward within 150ms": the full text is compared,
          // so the error must name the right wait.
          const std::string expected = "ssh: no answer to " + std::string(c.wait) + " within 150ms";
          EXPECT_EQ(end.message(), expected);
          // The operation that was waiting must fail as well, not just the connection.
          EXPECT_TRUE(outcome) << c.wait;
          EXPECT_TRUE(link->closed()) << c.wait;
          done = true;
        },
        asio::detached);
    io.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(done) << c.wait;
  }
}

TEST(ConnectionDeadline, AnsweredRequestsLeaveTheConnectionRunning) {
  using namespace std::chrono_literals;
  asio::io_context io;
  auto link = std::make_shared<FakeLink>(io.get_executor());
  auto client = new_client(make_fake_transport(link), 100ms);
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto listening = start(io.get_executor(), client->listen("tcp", "127.0.0.1:5000"));
        co_await link->next();
        link->send(Bytes{msg::kRequestSuccess});
        auto [listener, err] = co_await result(listening);
        EXPECT_FALSE(err);
        // Four times the 100ms reply limit, so a deadline still armed after the answer would have
        // fired by then.
        asio::steady_timer later(io, 400ms);
        co_await later.async_wait(asio::use_awaitable);
        EXPECT_FALSE(link->closed()) << "a deadline fired for a request that was answered";
        done = true;
        client->close();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace ostrel::ssh::testing
