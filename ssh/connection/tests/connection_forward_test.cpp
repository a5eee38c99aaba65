// Remote listeners: the listen request, routing of forwarded opens, accept,
// and withdrawing a listener.
#include <set>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "ssh/connection/connection.h"
#include "ssh/connection/core/listener_address.h"
#include "ssh/connection/testing/connection_test_support.h"

namespace ostrel::ssh::testing {
namespace {

// Checks remote port forwarding on a client connection while each test plays the server by hand. A
// test reads what the client sent with expect or link->next, and answers with link->send or the
// forward helper. A client call that needs a reply is launched with start, so the same coroutine
// can take the request, send the answer and only then collect the outcome with result. Where
// silence is the point, settle runs before link->pending() is compared with 0. Listeners and
// channels act when dropped, so tests hold on to them for as long as they must stay open.
struct OpenFailure {
  std::uint32_t recipient = 0;
  std::uint32_t reason = 0;
  std::string description;
};

OpenFailure parse_failure(const Message& m) {
  OpenFailure f;
  Reader r = m.body();
  // The && chain stops at the first field that cannot be read, so later fields keep their defaults
  // and the caller's comparisons go on after the failed expectation. Bytes after the description
  // are not looked at.
  EXPECT_TRUE(r.u32(f.recipient) && r.u32(f.reason) && r.string(f.description));
  return f;
}

TEST(ListenerAddress, SplitsAtTheLastColonAndChecksThePort) {
  struct Case {
    std::string_view text;
    bool ok;
    // Host and port count only where ok is true; refused rows leave them empty and 0.
    std::string_view host;
    std::uint32_t port;
  };
  // The port must be one to five plain decimal digits up to 65535: 65536 is one too many, and
  // "000080" is refused although its value would be 80. An IPv6 host needs both brackets. "::1:80"
  // would split at its last colon into "::1" and 80, but is refused because the bare host holds
  // colons.
  const Case cases[] = {
      {"127.0.0.1:5432", true, "127.0.0.1", 5432},
      {"[::1]:80", true, "::1", 80},
      {"relay.example:0", true, "relay.example", 0},
      {":65535", true, "", 65535},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:5432\r", false, "", 0},  // a command line ended by CR LF
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:+80", false, "", 0},
      {"127.0.0.1:0x50", false, "", 0},
      {"127.0.0.1:000080", false, "", 0},
      {"no-port", false, "", 0},
      {"::1:80", false, "", 0},
      {"[::1:80", false, "", 0},
      {"a]:80", false, "", 0},
  };
  for (const Case& c : cases) {
    auto [hp, err] = split_host_port(c.text);
    EXPECT_EQ(!err, c.ok) << c.text;
    // A row that was wrongly refused fails once on the line above, not again on a host and port
    // that were never parsed.
    if (c.ok && !err) {
      EXPECT_EQ(hp.host, c.host) << c.text;
      EXPECT_EQ(hp.port, c.port) << c.text;
    }
  }
  // Joining is the reverse of splitting: a host containing colons gets its brackets back, so the
  // result can be split again.
  EXPECT_EQ(join_host_port("::1", 22), "[::1]:22");
  EXPECT_EQ(join_host_port("10.0.0.1", 22), "10.0.0.1:22");
}

TEST_F(ConnectionTest, ListenSendsTheHostUnchangedAndLearnsAnAllocatedPort) {
  struct Case {
    std::string address;
    std::string sent_host;
    // The port as asked for, so 0 here means the server picks one.
    std::uint32_t sent_port;
    std::uint32_t allocated;  // put in the reply when the port was 0
    std::string listener;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", "127.0.0.1", 5000, 0, "127.0.0.1:5000"},
      {"[::1]:80", "::1", 80, 0, "[::1]:80"},
      {"localhost:0", "localhost", 0, 43210, "localhost:43210"},
      {"[::]:0", "::", 0, 4242, "[::]:4242"},
  };
  run([&]() -> asio::awaitable<void> {
    std::vector<std::shared_ptr<Listener>> kept;  // a dropped listener would cancel itself
    for (const Case& c : cases) {
      // listen cannot finish before the server answers, so awaiting it here would leave nobody to
      // send that answer.
      auto listening = start(ex(), client->listen("tcp", c.address));
      Message m = co_await expect(msg::kGlobalRequest);
      Reader r = m.body();
      std::string type, host;
      bool want_reply = false;
      std::uint32_t port = 0;
      // at_end makes sure the request carries the host and port and nothing more.
      EXPECT_TRUE(r.string(type) && r.boolean(want_reply) && r.string(host) && r.u32(port) && r.at_end());
      EXPECT_EQ(type, "tcpip-forward");
      EXPECT_TRUE(want_reply);
      // The brackets are gone but the host is otherwise as written: "[::]:0" sends "::", and
      // "localhost" goes out as a name, not resolved to an address.
      EXPECT_EQ(host, c.sent_host);
      EXPECT_EQ(port, c.sent_port);
      Writer reply;
      reply.u8(msg::kRequestSuccess);
      // A success reply carries a port only when port 0 was requested; for a fixed port it is the
      // bare message number.
      if (c.sent_port == 0) reply.u32(c.allocated);
      link->send(reply.take());
      auto [listener, err] = co_await result(listening);
      EXPECT_FALSE(err) << c.address;
      if (listener) {
        // The listener reports the port in use, not the one requested: "[::]:0" answered with 4242
        // becomes "[::]:4242", brackets restored.
        EXPECT_EQ(listener->address(), c.listener);
      }
      kept.push_back(std::move(listener));
    }
  });
}

TEST_F(ConnectionTest, ListenFailures) {
  run([&]() -> asio::awaitable<void> {
    // Refused outright, with the text the agent logs.
    auto refused = start(ex(), client->listen("tcp", "127.0.0.1:5000"));
    co_await expect(msg::kGlobalRequest);
    link->send(Bytes{msg::kRequestFailure});
    auto got111 = co_await result(refused);
    EXPECT_EQ(got111.second.message(), "ssh: tcpip-forward request denied by peer");

    // Port 0 and a reply without the allocated port.
    auto portless = start(ex(), client->listen("tcp", "127.0.0.1:0"));
    co_await expect(msg::kGlobalRequest);
    // The success has no port behind it, so the client cannot know where the server listens and
    // must return an error instead of a listener with port 0.
    link->send(Bytes{msg::kRequestSuccess});
    auto got117 = co_await result(portless);
    EXPECT_TRUE(got117.second);

    // Nothing is sent for a bad network or address.
    auto got120 = co_await client->listen("udp", "127.0.0.1:5000");
    EXPECT_TRUE(got120.second);
    auto got121 = co_await client->listen("tcp", "127.0.0.1:5000\r");
    EXPECT_TRUE(got121.second);
    // A request sent by mistake would have reached the link by the end of this, so an empty link
    // shows that both calls failed locally.
    co_await settle();
    EXPECT_EQ(link->pending(), 0u);
    // The short success reply above fails its own listen call only; the connection stays up.
    EXPECT_FALSE(link->closed());
  });
}

TEST_F(ConnectionTest, ForwardedOpensAreRoutedOrRefusedWithTheRightReason) {
  struct Case {
    std::string_view type;
    std::string_view host;
    std::uint32_t port;
    std::string_view originator;
    std::uint32_t originator_port;
    std::uint32_t max_packet;
    std::uint32_t reason;  // 0: waits for accept
  };
  const Case cases[] = {
      {"forwarded-tcpip", "127.0.0.1", 5000, "10.1.2.3", 50000, 32768, 0},
      {"forwarded-tcpip", "::1", 6000, "fe80::1", 1, 32768, 0},
      {"forwarded-tcpip", "127.0.0.1", 5001, "10.1.2.3", 50000, 32768, msg::kAdministrativelyProhibited},
      {"forwarded-tcpip", "localhost", 5000, "10.1.2.3", 50000, 32768, msg::kAdministrativelyProhibited},
      {"forwarded-tcpip", "127.0.0.1", 5000 + 65536, "10.1.2.3", 50000, 32768, msg::kAdministrativelyProhibited},
      {"forwarded-tcpip", "127.0.0.1", 5000, "client.example", 50000, 32768, msg::kConnectFailed},
      {"forwarded-tcpip", "127.0.0.1", 5000, "10.1.2.3", 0, 32768, msg::kConnectFailed},
      {"forwarded-tcpip", "127.0.0.1", 5000, "10.1.2.3", 65536, 32768, msg::kConnectFailed},
      {"forwarded-tcpip", "127.0.0.1", 5000, "10.1.2.3", 50000, 0, msg::kConnectFailed},
      {"x11", "127.0.0.1", 5000, "10.1.2.3", 50000, 32768, msg::kUnknownChannelType},
      {"direct-tcpip", "127.0.0.1", 5000, "10.1.2.3", 50000, 32768, msg::kUnknownChannelType},
  };
  run([&]() -> asio::awaitable<void> {
    auto v4 = co_await listen("127.0.0.1:5000");
    auto v6 = co_await listen("[::1]:6000");
    std::vector<std::shared_ptr<Channel>> accepted;  // a dropped channel would close itself
    // Each row uses its own sender id, from 101 up, so an answer left over from an earlier row
    // cannot pass for this one's.
    std::uint32_t sender = 100;
    for (const Case& c : cases) {
      ++sender;
      link->send(Writer()
                     .u8(msg::kChannelOpen)
                     .string(c.type)
                     .u32(sender)
                     .u32(1 << 20)
                     .u32(c.max_packet)
                     .string(c.host)
                     .u32(c.port)
                     .string(c.originator)
                     .u32(c.originator_port)
                     .take());
      co_await settle();
      if (c.reason == 0) {
        // The confirmation is sent by accept, not on arrival; until then the server hears nothing
        // about an open that is waiting.
        EXPECT_EQ(link->pending(), 0u) << "answered before accept: " << c.host;
        // The rows that reach this point use port 5000 or 6000, so the port alone picks the
        // listener.
        auto [ch, err] = co_await (c.port == 5000 ? v4 : v6)->accept();
        EXPECT_FALSE(err);
        Message m = co_await expect(msg::kChannelOpenConfirmation);
        Reader r = m.body();
        std::uint32_t recipient = 0, own = 0, window = 0, max_packet = 0;
        EXPECT_TRUE(r.u32(recipient) && r.u32(own) && r.u32(window) && r.u32(max_packet) && r.at_end());
        EXPECT_EQ(recipient, sender);
        EXPECT_EQ(window, ConnectionCore::kStartWindow);
        EXPECT_EQ(max_packet, 131072u);  // forwarded channels take larger packets than the session
        accepted.push_back(std::move(ch));
        continue;
      }
      OpenFailure f = parse_failure(co_await expect(msg::kChannelOpenFailure));
      EXPECT_EQ(f.recipient, sender);
      EXPECT_EQ(f.reason, c.reason) << c.type << " " << c.host << ":" << c.port << " from " << c.originator;
      if (c.reason == msg::kAdministrativelyProhibited) {
        EXPECT_EQ(f.description, "no forward for address");
      }
    }
    // Refusing an open, even one with bad fields, must not end the connection.
    EXPECT_FALSE(link->closed());
  });
}

TEST_F(ConnectionTest, AnOpenRightBehindTheListenReplyFindsItsListener) {
  run([&]() -> asio::awaitable<void> {
    auto listening = start(ex(), client->listen("tcp", "127.0.0.1:0"));
    co_await expect(msg::kGlobalRequest);
    // Both arrive before the task that asked to listen runs again.
    link->send(Writer().u8(msg::kRequestSuccess).u32(7000).take());
    // The listener has to be registered under port 7000 while the reply is being handled.
    // Registering it only once the listen call resumes would leave this open without a match, and
    // it would be refused.
    forward(300, "127.0.0.1", 7000);
    auto [listener, err] = co_await result(listening);
    EXPECT_FALSE(err);
    // Expectations do not stop the test, so a missing listener has to end it here before it is
    // dereferenced.
    if (!listener) co_return;
    auto [ch, aerr] = co_await listener->accept();
    EXPECT_FALSE(aerr);
    EXPECT_TRUE(ch);
    co_await expect(msg::kChannelOpenConfirmation);
  });
}

TEST_F(ConnectionTest, AcceptedChannelCarriesDataBothWays) {
  run([&]() -> asio::awaitable<void> {
    auto listener = co_await listen("127.0.0.1:5000");
    forward(77, "127.0.0.1", 5000);
    auto [ch, err] = co_await listener->accept();
    Message confirm = co_await expect(msg::kChannelOpenConfirmation);
    Reader r = confirm.body();
    std::uint32_t recipient = 0, own = 0;
    // Only the two ids are needed. Each side addresses messages by the number the other side
    // chose: the server sends to own, and the client's data must come back addressed to 77.
    EXPECT_TRUE(r.u32(recipient) && r.u32(own));
    data(own, "SELECT 1");
    std::vector<std::uint8_t> buf(64);
    auto [n, rerr] = co_await ch->read_some(buf);
    // The buffer holds 64 bytes but only the first n were filled, so the comparison covers just
    // those.
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), "SELECT 1");
    auto [w, werr] = co_await ch->write_all(bytes("1 row"));
    EXPECT_EQ(w, 5u);
    Message out = co_await expect(msg::kChannelData);
    Reader d = out.body();
    std::span<const std::uint8_t> payload;
    EXPECT_TRUE(d.u32(recipient) && d.string(payload));
    EXPECT_EQ(recipient, 77u);
    EXPECT_EQ(str(payload), "1 row");
  });
}

TEST_F(ConnectionTest, WaitingOpensAreBoundedPerListenerWithoutBlockingOthers) {
  run([&]() -> asio::awaitable<void> {
    auto busy = co_await listen("127.0.0.1:5000");
    auto other = co_await listen("127.0.0.1:6000");
    // These fill the queue of the listener on port 5000 exactly, as nothing accepts them; the next
    // open, 2000, is the first one over the limit.
    for (std::uint32_t i = 0; i < ConnectionCore::kMaxWaitingOpens; ++i) forward(1000 + i, "127.0.0.1", 5000);
    forward(2000, "127.0.0.1", 5000);
    OpenFailure f = parse_failure(co_await expect(msg::kChannelOpenFailure));
    EXPECT_EQ(f.recipient, 2000u);
    EXPECT_EQ(f.reason, msg::kResourceShortage);

    // The limit is counted per listener, so the full queue on port 5000 must not keep port 6000
    // from taking an open.
    forward(3000, "127.0.0.1", 6000);
    auto [ch, err] = co_await other->accept();
    EXPECT_FALSE(err);
    Message m = co_await expect(msg::kChannelOpenConfirmation);
    Reader r = m.body();
    std::uint32_t recipient = 0;
    EXPECT_TRUE(r.u32(recipient));
    EXPECT_EQ(recipient, 3000u);
    // The first waiting open of the busy listener is still the next one it hands out.
    auto [first, err2] = co_await busy->accept();
    m = co_await expect(msg::kChannelOpenConfirmation);
    r = m.body();
    EXPECT_TRUE(r.u32(recipient));
    // Waiting opens are handed out in order of arrival, and refusing 2000 has not disturbed the
    // queue.
    EXPECT_EQ(recipient, 1000u);
  });
}

TEST_F(ConnectionTest, OpensBeyondTheChannelCapAreRefusedAndTheListenerIsTold) {
  run([&]() -> asio::awaitable<void> {
    std::vector<std::shared_ptr<Channel>> open;
    // Holding the sessions keeps all kMaxChannels numbers in use; a dropped channel would close
    // and make room.
    for (std::uint32_t i = 0; i < ConnectionCore::kMaxChannels; ++i) open.push_back(co_await open_session(i));
    // A listener takes no channel number, so listening still works at the cap.
    auto listener = co_await listen("127.0.0.1:5000");
    std::vector<std::string> refusals;
    listener->on_refused([&](std::string_view why) { refusals.emplace_back(why); });
    forward(9999, "127.0.0.1", 5000);
    OpenFailure f = parse_failure(co_await expect(msg::kChannelOpenFailure));
    EXPECT_EQ(f.recipient, 9999u);
    EXPECT_EQ(f.reason, msg::kResourceShortage);
    // The callback receives the reason once for the single refused open, besides the failure sent
    // to the server.
    EXPECT_EQ(refusals, std::vector<std::string>{"too many channels"});
    auto [none, err] = co_await client->open_session();
    EXPECT_TRUE(err);
    // The client's own open fails against the same cap before anything is sent.
    EXPECT_EQ(link->pending(), 0u);

    // Both closes give a number back.
    open.back()->close();
    Message close = co_await expect(msg::kChannelClose);
    Reader r = close.body();
    std::uint32_t recipient = 0;
    EXPECT_TRUE(r.u32(recipient));
    // The message is addressed by the client's number for the channel. Numbers count from 0, so
    // the session opened last has kMaxChannels - 1. With this the close is complete on both sides
    // and open 10000 can use the freed place.
    link->send(msg::channel_only(msg::kChannelClose, ConnectionCore::kMaxChannels - 1));
    forward(10000, "127.0.0.1", 5000);
    auto [ch, aerr] = co_await listener->accept();
    EXPECT_FALSE(aerr);
    co_await expect(msg::kChannelOpenConfirmation);
  });
}

// The channel a confirmation names as ours, and the server's id it answers.
std::pair<std::uint32_t, std::uint32_t> confirmed(const Message& m) {
  Reader r = m.body();
  std::uint32_t recipient = 0, own = 0;
  EXPECT_TRUE(r.u32(recipient) && r.u32(own));
  // The server's id comes first and the client's number second; callers here compare only the
  // first.
  return {recipient, own};
}

TEST_F(ConnectionTest, ListenerCloseCancelsAtOnceAndStillHandsOutTheOpensAlreadyWaiting) {
  run([&]() -> asio::awaitable<void> {
    auto first = co_await listen("127.0.0.1:5000");
    forward(1, "127.0.0.1", 5000);
    forward(2, "127.0.0.1", 5000);
    // Both opens must be queued on the listener before close starts, or they would count as late
    // and be refused.
    co_await settle();

    // close waits for the server's reply, which is held back until the end of the test, so
    // everything in between happens while the cancellation is unanswered.
    auto closing = start(ex(), first->close());
    // The cancellation goes out without any accept, and nothing is refused.
    Message cancel = co_await expect(msg::kGlobalRequest);
    Reader r = cancel.body();
    std::string type, host;
    bool want_reply = false;
    std::uint32_t port = 0;
    EXPECT_TRUE(r.string(type) && r.boolean(want_reply) && r.string(host) && r.u32(port) && r.at_end());
    EXPECT_EQ(type, "cancel-tcpip-forward");
    EXPECT_TRUE(want_reply);
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, 5000u);
    co_await settle();
    // Opens 1 and 2 are still waiting, neither confirmed nor refused.
    EXPECT_EQ(link->pending(), 0u);

    // An open that crossed the cancellation finds no listener.
    forward(3, "127.0.0.1", 5000);
    // The address stops matching as soon as the cancellation is sent, not when the server confirms
    // it.
    OpenFailure late = parse_failure(co_await expect(msg::kChannelOpenFailure));
    EXPECT_EQ(late.recipient, 3u);
    EXPECT_EQ(late.description, "no forward for address");

    // Those that were waiting come out first, in order; then the end.
    std::vector<std::shared_ptr<Channel>> accepted;
    for (std::uint32_t sender : {1u, 2u}) {
      auto [ch, err] = co_await first->accept();
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(confirmed(co_await expect(msg::kChannelOpenConfirmation)).first, sender);
      accepted.push_back(std::move(ch));
    }
    auto after_close = co_await first->accept();
    // The end is reported once the queue is empty, even though the cancellation has not been
    // answered yet.
    EXPECT_TRUE(after_close.second.is_eof());
    link->send(Bytes{msg::kRequestSuccess});
    Error closed = co_await result(closing);
    EXPECT_FALSE(closed);
  });
}

TEST_F(ConnectionTest, RepeatedCloseLeavesALaterListenerForTheSameAddressAlone) {
  run([&]() -> asio::awaitable<void> {
    auto first = co_await listen("127.0.0.1:5000");
    auto closing = start(ex(), first->close());
    co_await expect(msg::kGlobalRequest);
    link->send(Bytes{msg::kRequestSuccess});
    co_await result(closing);

    auto second = co_await listen("127.0.0.1:5000");
    // Awaited directly because no reply is scripted: closing again returns success without asking
    // the server.
    Error again = co_await first->close();
    EXPECT_FALSE(again);
    co_await settle();
    EXPECT_EQ(link->pending(), 0u) << "a second cancellation was sent";
    // Reaching the second listener shows that the repeated close did not remove its registration,
    // which has the same address as the first one's.
    forward(3, "127.0.0.1", 5000);
    auto [ch, err] = co_await second->accept();
    EXPECT_FALSE(err);
    co_await expect(msg::kChannelOpenConfirmation);

    // A refused cancellation is reported.
    auto refused = start(ex(), second->close());
    co_await expect(msg::kGlobalRequest);
    link->send(Bytes{msg::kRequestFailure});
    Error refusal = co_await result(refused);
    EXPECT_EQ(refusal.message(), "ssh: cancel-tcpip-forward request denied by peer");
  });
}

TEST_F(ConnectionTest, AnAcceptAlreadyWaitingTakesItsConnectionAndADroppedListenerRefusesTheRest) {
  run([&]() -> asio::awaitable<void> {
    auto listener = co_await listen("127.0.0.1:5000");
    auto accepting = start(ex(), listener->accept());
    // Lets accept reach its wait before the opens arrive, so that open 1 goes to a waiting caller
    // and open 2 to the queue.
    co_await settle();
    forward(1, "127.0.0.1", 5000);
    forward(2, "127.0.0.1", 5000);
    // One turn: the reader routes both opens; the woken accept has not run yet.
    co_await asio::post(ex(), asio::use_awaitable);
    // Confirms the narrow moment under test: open 1 has been routed but the accept has not
    // finished, so the close below falls between the two. The accept must still return its channel
    // and not the end.
    EXPECT_FALSE(accepting->ready());
    auto closing = start(ex(), listener->close());
    auto [ch, err] = co_await result(accepting);
    EXPECT_FALSE(err) << err.message();
    EXPECT_NE(ch, nullptr);
    // Dropped with an open still waiting: nobody will take it, so it is refused.
    listener.reset();

    // The confirmation, the refusal and the cancellation may come in any order, so they are
    // collected as a set.
    std::set<std::pair<std::uint8_t, std::uint32_t>> seen;  // (message, recipient)
    for (int i = 0; i < 3; ++i) {
      Message m;
      // Takes whatever message comes next, since expect would insist on one particular type.
      m.raw = co_await link->next();
      Reader r = m.body();
      std::uint32_t recipient = 0;
      // For the two channel messages this is the sender id of the open being answered. For the
      // global request it is a string length, and "cancel-tcpip-forward" has 20 characters.
      EXPECT_TRUE(r.u32(recipient));
      seen.insert({m.number(), recipient});
    }
    // The cancellation's first field is the length of its type name.
    EXPECT_EQ(seen, (std::set<std::pair<std::uint8_t, std::uint32_t>>{{msg::kChannelOpenConfirmation, 1},
                                                                      {msg::kChannelOpenFailure, 2},
                                                                      {msg::kGlobalRequest, 20}}));
  });
}

TEST_F(ConnectionTest, DroppingAListenerStillCancelsIt) {
  run([&]() -> asio::awaitable<void> {
    {
      // The listener dies at the closing brace without a call to close, so the request read below
      // comes from dropping it.
      auto listener = co_await listen("127.0.0.1:5000");
    }
    Message cancel = co_await expect(msg::kGlobalRequest);
    Reader r = cancel.body();
    std::string type;
    EXPECT_TRUE(r.string(type));
    EXPECT_EQ(type, "cancel-tcpip-forward");
    link->send(Bytes{msg::kRequestSuccess});
    forward(1, "127.0.0.1", 5000);
    OpenFailure f = parse_failure(co_await expect(msg::kChannelOpenFailure));
    // Dropping also removes the registration, so a later open is refused as one for an unknown
    // address.
    EXPECT_EQ(f.reason, msg::kAdministrativelyProhibited);
  });
}

TEST_F(ConnectionTest, ASecondForwardForTheSameAddressTakesOverAndTheFirstEndsWithoutCancelling) {
  run([&]() -> asio::awaitable<void> {
    auto first = co_await listen("127.0.0.1:5000");
    forward(1, "127.0.0.1", 5000);
    co_await settle();
    // The same address is registered again, so new opens go to this listener; open 1 stays in the
    // first one's queue.
    auto second = co_await listen("127.0.0.1:5000");
    forward(2, "127.0.0.1", 5000);

    auto [old_ch, old_err] = co_await first->accept();
    EXPECT_FALSE(old_err) << "the open that was waiting is still handed out";
    EXPECT_EQ(confirmed(co_await expect(msg::kChannelOpenConfirmation)).first, 1u);
    auto ended = co_await first->accept();
    // Being replaced ends the first listener as a close would, once its queue is empty.
    EXPECT_TRUE(ended.second.is_eof());
    auto [new_ch, new_err] = co_await second->accept();
    EXPECT_FALSE(new_err);
    EXPECT_EQ(confirmed(co_await expect(msg::kChannelOpenConfirmation)).first, 2u);

    // The server holds one forward, now the second listener's: the first
    // neither cancels it on close nor when dropped.
    EXPECT_FALSE(co_await first->close());
    first.reset();
    co_await settle();
    EXPECT_EQ(link->pending(), 0u);
    // If the first listener had removed the shared address on its way out, this open would be
    // refused.
    forward(3, "127.0.0.1", 5000);
    auto [third, err3] = co_await second->accept();
    EXPECT_FALSE(err3);
    EXPECT_EQ(confirmed(co_await expect(msg::kChannelOpenConfirmation)).first, 3u);

    // The second listener now owns the forward, so its close does send the cancellation and waits
    // for the answer.
    auto closing = start(ex(), second->close());
    co_await expect(msg::kGlobalRequest);
    link->send(Bytes{msg::kRequestSuccess});
    EXPECT_FALSE(co_await result(closing));
  });
}

TEST_F(ConnectionTest, EveryListenerHandedOutEndsWithTheConnection) {
  run([&]() -> asio::awaitable<void> {
    auto a = co_await listen("127.0.0.1:5000");
    auto b = co_await listen("[::1]:6000");
    auto accept_a = start(ex(), a->accept());
    auto accept_b = start(ex(), b->accept());
    auto a2 = co_await listen("127.0.0.1:5000");  // takes over from a
    auto accept_a2 = start(ex(), a2->accept());
    forward(1, "::1", 6000);
    co_await settle();
    // This accept was already waiting when a2 took over, so the takeover itself has to wake it;
    // the connection is still up here.
    auto superseded = co_await result(accept_a);
    EXPECT_TRUE(superseded.second.is_eof());
    auto [ch, err] = co_await result(accept_b);
    EXPECT_FALSE(err);
    co_await expect(msg::kChannelOpenConfirmation);

    auto accept_b_again = start(ex(), b->accept());
    link->drop(Error("read tcp: connection reset by peer"));
    // Covers an accept on a listener that has already handed out a channel and one on the listener
    // that took over; both must wake with an error and no channel.
    for (auto* pending : {&accept_b_again, &accept_a2}) {
      auto [none, end] = co_await result(*pending);
      EXPECT_TRUE(end);
      EXPECT_EQ(none, nullptr);
    }
    // An accept made after the connection is gone must fail at once instead of waiting, even on
    // the listener that was replaced earlier.
    auto later = co_await a->accept();
    EXPECT_TRUE(later.second);
  });
}

}  // namespace
}  // namespace ostrel::ssh::testing
