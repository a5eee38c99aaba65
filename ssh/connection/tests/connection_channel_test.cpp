// Session channels as streams: demultiplexing, flow control both ways,
// requests, closing, and the end of the transport.
#include <numeric>

#include "ssh/connection/connection.h"
#include "ssh/connection/testing/connection_test_support.h"

namespace ostrel::ssh::testing {
namespace {

constexpr std::uint32_t kWindow = ConnectionCore::kWindow;

// Reads until the stream ends; returns the text and the ending error.
asio::awaitable<std::pair<std::string, Error>> read_all(std::shared_ptr<Channel> ch, std::size_t chunk = 7) {
  std::string out;
  // The default chunk of 7 spreads even one line over several reads: 36 bytes need at least six.
  std::vector<std::uint8_t> buf(chunk);
  for (;;) {
    auto [n, err] = co_await ch->read_some(buf);
    if (err) co_return std::pair{out, err};
    out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

// Each read is capped at what is still missing, so bytes past `want` stay unread in the channel.
// That matters to tests that measure how much window a given amount of reading returns.
asio::awaitable<std::string> read_exactly(std::shared_ptr<Channel> ch, std::size_t want) {
  std::string out;
  std::vector<std::uint8_t> buf(32768);
  while (out.size() < want) {
    auto [n, err] = co_await ch->read_some(std::span(buf).first(std::min(buf.size(), want - out.size())));
    EXPECT_FALSE(err) << err.message();
    if (err) break;
    out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  co_return out;
}

// Byte i depends only on i and the seed, so a shorter pattern is a prefix of a longer one with the
// same seed. The values repeat every 251 bytes, which does not divide the 32768-byte messages, so
// swapped or shifted messages show up. For example, pattern(3, 1) holds 1, 32, 63.
std::string pattern(std::size_t n, std::size_t seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) % 251);
  return s;
}

// Sends `text` on `recipient` in messages of at most 32 KiB.
void send_data(FakeLink& link, std::uint32_t recipient, std::string_view text, std::uint8_t number = msg::kChannelData) {
  for (std::size_t off = 0; off < text.size(); off += 32768) {
    Writer w;
    w.u8(number).u32(recipient);
    // Extended data has a type code between the recipient and the string, which ordinary data
    // lacks; 1 is stderr.
    if (number == msg::kChannelExtendedData) w.u32(1);
    w.string(text.substr(off, 32768));
    link.send(w.take());
  }
}

TEST_F(ConnectionTest, SessionOpenAndOrderedReadsSkippingExtendedData) {
  run([&]() -> asio::awaitable<void> {
    auto opened = start(ex(), client->open_session());
    Message open = co_await expect(msg::kChannelOpen);
    Reader r = open.body();
    std::string type;
    std::uint32_t sender = 0, window = 0, max_packet = 0;
    // Nothing may follow the maximum packet: a session open has no fields of its own after the
    // common ones.
    EXPECT_TRUE(r.string(type) && r.u32(sender) && r.u32(window) && r.u32(max_packet) && r.at_end());
    EXPECT_EQ(type, "session");
    EXPECT_EQ(window, 2097152u);
    EXPECT_EQ(max_packet, 32768u);
    link->send(Writer().u8(msg::kChannelOpenConfirmation).u32(sender).u32(9).u32(1 << 20).u32(32768).take());
    auto [ch, err] = co_await result(opened);
    EXPECT_FALSE(err);

    data(sender, "PLUMB 127.0.0.1:5432 TO 127.0.0.1:0\n");
    // Placed between two ordinary messages, so that leaked stderr bytes would land in the middle
    // of the expected text.
    send_data(*link, sender, "noise on stderr", msg::kChannelExtendedData);
    data(sender, "UNPLUMB FROM 127.0.0.1:0\n");
    link->send(msg::channel_only(msg::kChannelEof, sender));
    auto [text, end] = co_await read_all(ch);
    EXPECT_EQ(text, "PLUMB 127.0.0.1:5432 TO 127.0.0.1:0\nUNPLUMB FROM 127.0.0.1:0\n");
    EXPECT_TRUE(end.is_eof());
  });
}

TEST_F(ConnectionTest, ReceiveWindowIsRefilledOnlyAsTheReaderConsumes) {
  run([&]() -> asio::awaitable<void> {
    std::uint32_t id = 0;
    auto ch = co_await open_session(9, 1 << 20, 32768, &id);
    const std::string first = pattern(kWindow, 1);
    // Fills the receive window completely while nobody reads, so an adjustment sent on arrival
    // rather than on reading would show up as a pending message.
    send_data(*link, id, first);
    co_await settle();
    EXPECT_EQ(link->pending(), 0u) << "the window came back before anything was read";

    auto got87 = co_await read_exactly(ch, kWindow / 2);
    EXPECT_EQ(got87, first.substr(0, kWindow / 2));
    co_await settle();
    // Given back in steps as the reader takes it: all of it but a step's worth.
    const std::uint64_t returned = co_await window_given_back(9);
    // The client may hold back less than one step. With a window of 2097152, half is 1048576, so
    // the sum returned must lie above 1048576 minus the step and must not exceed 1048576.
    EXPECT_GT(returned + ConnectionCore::kAdjustStep, kWindow / 2);
    EXPECT_LE(returned, kWindow / 2);

    // The returned half may now be sent again on top of the unread half.
    const std::string second = pattern(kWindow / 2, 2);
    send_data(*link, id, second);
    link->send(msg::channel_only(msg::kChannelEof, id));
    auto [rest, end] = co_await read_all(ch, 32768);
    EXPECT_TRUE(end.is_eof());
    // Compared inside EXPECT_TRUE so that a failure does not print both very large strings.
    EXPECT_TRUE(rest == first.substr(kWindow / 2) + second) << "data lost or reordered";
    EXPECT_FALSE(link->closed());
  });
}

TEST_F(ConnectionTest, ExtendedDataIsDroppedButGivesItsWindowBack) {
  run([&]() -> asio::awaitable<void> {
    std::uint32_t id = 0;
    auto ch = co_await open_session(9, 1 << 20, 32768, &id);
    // A whole window of extended data, then ordinary data: only fits if the
    // extended data's window came back without any read.
    send_data(*link, id, pattern(kWindow), msg::kChannelExtendedData);
    // window_given_back() takes only what is already queued, so the client must first work through
    // the whole window of messages.
    co_await settle();
    const std::uint64_t returned = co_await window_given_back(9);
    // All but what is too little to be worth a message yet.
    EXPECT_GT(returned + ConnectionCore::kAdjustStep, kWindow);
    EXPECT_LE(returned, kWindow);
    data(id, "ok");
    auto got125 = co_await read_exactly(ch, 2);
    EXPECT_EQ(got125, "ok");
  });
}

TEST_F(ConnectionTest, WritesSplitAtMaximumPacketAndWaitForWindow) {
  run([&]() -> asio::awaitable<void> {
    std::uint32_t id = 0;
    auto ch = co_await open_session(9, /*window=*/100, /*max_packet=*/30, &id);
    const std::string text = pattern(250);
    // The write runs as its own task and borrows `text`, which therefore has to stay alive and
    // unchanged until the result is in.
    auto written = start(ex(), ch->write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    co_await settle();
    EXPECT_FALSE(written->ready()) << "wrote past the peer's window";

    std::string received;
    std::vector<std::size_t> sizes;
    // Drains what is queued without waiting, adding to `sizes` and `received` across both calls.
    // It captures by reference, so it is kept as a named local that outlives each awaited call.
    auto take = [&]() -> asio::awaitable<void> {
      while (link->pending() > 0) {
        Message m = co_await expect(msg::kChannelData);
        Reader r = m.body();
        std::uint32_t recipient = 0;
        std::span<const std::uint8_t> d;
        EXPECT_TRUE(r.u32(recipient) && r.string(d));
        EXPECT_EQ(recipient, 9u);
        sizes.push_back(d.size());
        received += str(d);
      }
    };
    co_await take();
    // The window of 100 allows three full packets of 30 and then a piece of 10, cut short by the
    // window rather than by the packet limit. The other 150 bytes must wait.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{30, 30, 30, 10}));

    // 1000 more is ample for the remaining 150 bytes, so the write can now finish and report the
    // full 250.
    link->send(Writer().u8(msg::kChannelWindowAdjust).u32(id).u32(1000).take());
    auto [n, err] = co_await result(written);
    EXPECT_FALSE(err);
    EXPECT_EQ(n, 250u);
    co_await take();
    EXPECT_EQ(received, text);
    for (std::size_t s : sizes) EXPECT_LE(s, 30u);
  });
}

TEST_F(ConnectionTest, SlowReaderOnOneChannelDoesNotStallAnother) {
  run([&]() -> asio::awaitable<void> {
    std::uint32_t slow_id = 0, fast_id = 0;
    auto slow = co_await open_session(1, 1 << 20, 32768, &slow_id);
    auto fast = co_await open_session(2, 1 << 20, 32768, &fast_id);
    // Uses up the slow channel's whole window, the most the server may send there without an
    // adjustment.
    send_data(*link, slow_id, pattern(kWindow));  // nobody reads it
    data(fast_id, "still flowing");
    // A global request that wants an answer shows that messages behind the unread data are still
    // handled, not just data for the other channel.
    link->send(Writer().u8(msg::kGlobalRequest).string("keepalive@openssh.com").boolean(true).take());
    auto got173 = co_await read_exactly(fast, 13);
    EXPECT_EQ(got173, "still flowing");
    co_await expect(msg::kRequestFailure);
    auto got175 = co_await read_exactly(slow, 5);
    // The slow channel's data was kept meanwhile: its first five bytes match because pattern(5) is
    // a prefix of what was sent.
    EXPECT_EQ(got175, pattern(5));
  });
}

TEST_F(ConnectionTest, ChannelRequestsWithAndWithoutReply) {
  run([&]() -> asio::awaitable<void> {
    auto ch = co_await open_session(9);
    auto parse = [](const Message& m) {
      Reader r = m.body();
      std::uint32_t recipient = 0;
      std::string type;
      // Starts as true so that a field left unread could not pass for the expected false.
      bool want_reply = true;
      EXPECT_TRUE(r.u32(recipient) && r.string(type) && r.boolean(want_reply));
      EXPECT_EQ(recipient, 9u);
      return std::pair{type, want_reply};
    };

    // Without a reply the request completes once written.
    auto got193 = co_await ch->send_request("keepalive@ostrel.io", false, {});
    EXPECT_FALSE(got193);
    auto got194 = co_await expect(msg::kChannelRequest);
    EXPECT_EQ(parse(got194), std::pair(std::string("keepalive@ostrel.io"), false));

    // Replies are matched in order.
    auto first = start(ex(), ch->send_request("env", true, {}));
    auto second = start(ex(), ch->send_request("exec", true, {}));
    auto got199 = co_await expect(msg::kChannelRequest);
    EXPECT_EQ(parse(got199), std::pair(std::string("env"), true));
    auto got200 = co_await expect(msg::kChannelRequest);
    EXPECT_EQ(parse(got200), std::pair(std::string("exec"), true));
    // Sent to 0, the number the test expects a fresh client to give its first channel. The replies
    // carry no request name, so only their order links this failure to "env" and the success to
    // "exec".
    link->send(msg::channel_only(msg::kChannelFailure, 0));
    link->send(msg::channel_only(msg::kChannelSuccess, 0));
    auto got203 = co_await result(first);
    EXPECT_EQ(got203.message(), "ssh: env request denied by peer");
    auto got204 = co_await result(second);
    EXPECT_FALSE(got204);

    // The server's own requests: refused when they want an answer, else ignored.
    link->send(msg::channel_request(0, "exit-status", false, {}));
    link->send(msg::channel_request(0, "keepalive@openssh.com", true, {}));
    Message refusal = co_await expect(msg::kChannelFailure);
    Reader r = refusal.body();
    std::uint32_t recipient = 0;
    EXPECT_TRUE(r.u32(recipient) && r.at_end());
    EXPECT_EQ(recipient, 9u);
    link->send(Writer().u8(msg::kGlobalRequest).string("hostkeys-00@openssh.com").boolean(false).take());
    link->send(Writer().u8(msg::kGlobalRequest).string("keepalive@openssh.com").boolean(true).take());
    co_await expect(msg::kRequestFailure);
    // The refusal just taken belongs to the second global request. Settling before the check gives
    // a wrongly sent answer to the first one time to show up.
    co_await settle();
    EXPECT_EQ(link->pending(), 0u);
  });
}

TEST_F(ConnectionTest, LocalCloseEndsAWaitingReadAndIsSentOnce) {
  run([&]() -> asio::awaitable<void> {
    std::uint32_t first_id = 0, second_id = 0;
    auto ch = co_await open_session(9, 1 << 20, 32768, &first_id);
    auto reading = start(ex(), read_all(ch));
    // Lets the read reach its wait, so that close() has to wake it rather than being seen before
    // the read begins.
    co_await settle();
    ch->close();
    // The repeated close must add nothing; a second CLOSE would fail the expectation in the next
    // open_session(), which wants a channel open.
    ch->close();
    auto [text, end] = co_await result(reading);
    EXPECT_TRUE(end.is_eof());
    Message close = co_await expect(msg::kChannelClose);
    Reader r = close.body();
    std::uint32_t recipient = 0;
    EXPECT_TRUE(r.u32(recipient));
    EXPECT_EQ(recipient, 9u);
    const std::uint8_t byte = 1;
    auto [n, err] = co_await ch->write_all(std::span(&byte, 1));
    EXPECT_EQ(n, 0u);
    // A write after a local close fails with a real error, while the read above ended as an
    // orderly end of stream.
    EXPECT_TRUE(err && !err.is_eof());
    auto got241 = co_await ch->send_request("x", false, {});
    EXPECT_TRUE(got241);

    // Data in flight is dropped; the number is not reused before the peer's CLOSE.
    data(first_id, "late");
    // Opened while the first channel still waits for the peer's CLOSE. Reusing its number now
    // would deliver the old channel's late data to the new one.
    auto other = co_await open_session(10, 1 << 20, 32768, &second_id);
    EXPECT_NE(second_id, first_id);
    link->send(msg::channel_only(msg::kChannelClose, first_id));
    co_await settle();
    EXPECT_EQ(link->pending(), 0u) << "the peer's CLOSE was answered twice";
    EXPECT_FALSE(link->closed());
  });
}

TEST_F(ConnectionTest, ADroppedChannelIsClosedAndItsNumberReturnsAfterThePeersClose) {
  run([&]() -> asio::awaitable<void> {
    std::uint32_t first_id = 0, again_id = 0;
    {
      auto dropped = co_await open_session(9, 1 << 20, 32768, &first_id);
    }
    co_await expect(msg::kChannelClose);
    // The table holds the last reference when the peer's CLOSE arrives.
    link->send(msg::channel_only(msg::kChannelClose, first_id));
    // The client must have handled the CLOSE before the next open picks a number, or the old one
    // would still be taken.
    co_await settle();
    auto again = co_await open_session(10, 1 << 20, 32768, &again_id);
    EXPECT_EQ(again_id, first_id);
    data(again_id, "fresh");
    std::vector<std::uint8_t> buf(16);
    auto [n, err] = co_await again->read_some(buf);
    // Reading exactly "fresh" shows that the reused number reaches the new channel and brings
    // nothing over from the old one.
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), "fresh");
  });
}

TEST_F(ConnectionTest, PeerCloseIsAnsweredAndBufferedDataStillRead) {
  run([&]() -> asio::awaitable<void> {
    std::uint32_t id = 0;
    auto ch = co_await open_session(9, 1 << 20, 32768, &id);
    auto pending = start(ex(), ch->send_request("exec", true, {}));
    co_await expect(msg::kChannelRequest);
    // The data is followed directly by CLOSE, with no EOF between them, so the close itself has to
    // end the stream once "tail" has been read.
    data(id, "tail");
    link->send(msg::channel_only(msg::kChannelClose, id));
    co_await expect(msg::kChannelClose);
    auto got282 = co_await result(pending);
    EXPECT_TRUE(got282) << "a request left unanswered by the close must fail";
    auto [text, end] = co_await read_all(ch);
    EXPECT_EQ(text, "tail");
    EXPECT_TRUE(end.is_eof());
    auto [n, err] = co_await ch->write_all(std::span(reinterpret_cast<const std::uint8_t*>("x"), 1));
    EXPECT_TRUE(err);
    // The client has already answered the peer's CLOSE, so closing locally now must not send
    // another.
    ch->close();
    co_await settle();
    EXPECT_EQ(link->pending(), 0u);
  });
}

// A reader that borrows the channel's blocks writes from them while the
// channel may close either way or the connection end under it: none of these
// may free the blocks before the reader gives them back, and only bytes given
// back as used open the window again, never on a channel that is gone.
TEST_F(ConnectionTest, LentDataOutlivesEveryCloseAndOnlyItsConsumptionGivesTheWindowBack) {
  enum class Then { StayOpen, CloseLocally, ServerCloses, ConnectionEnds };
  struct Case {
    const char* name;
    Then then;
    const char* read_after;  // how a later read ends; null: it does not end
  };
  // The connection's end comes last: it ends every channel.
  const Case cases[] = {
      {"still open", Then::StayOpen, nullptr},
      {"closed locally", Then::CloseLocally, ""},
      {"closed by the server", Then::ServerCloses, ""},
      {"connection ended", Then::ConnectionEnds, "link reset"},
  };
  run([&]() -> asio::awaitable<void> {
    auto listener = co_await listen("127.0.0.1:5000");
    std::vector<std::shared_ptr<Channel>> held;  // a dropped handle would close its channel
    std::uint32_t server_id = 100;
    for (const Case& c : cases) {
      // Runs from 101 to 104. It is the server's number for the channel and also the pattern's
      // seed, so each case sends different bytes.
      ++server_id;
      forward(server_id, "127.0.0.1", 5000);
      auto [ch, err] = co_await listener->accept();
      held.push_back(ch);
      Message confirm = co_await expect(msg::kChannelOpenConfirmation);
      Reader r = confirm.body();
      std::uint32_t recipient = 0, own = 0, window = 0;
      // The amount to send comes from the window the client announced in its confirmation, so it
      // fills that window exactly.
      EXPECT_TRUE(r.u32(recipient) && r.u32(own) && r.u32(window));
      // A whole start window, in blocks the reader gets as several pieces.
      const std::string sent = pattern(window, server_id);
      send_data(*link, own, sent);
      co_await settle();

      std::vector<std::span<const std::uint8_t>> pieces;
      // The pieces are views into the channel's own blocks and stay on loan until consume() is
      // called with the number of bytes used.
      const Error lent = co_await ch->read_lent(pieces);
      EXPECT_FALSE(lent) << c.name << ": " << lent.message();
      EXPECT_GT(pieces.size(), 1u) << c.name;
      co_await settle();
      EXPECT_EQ(link->pending(), 0u) << c.name << ": the window came back before the bytes were used";

      switch (c.then) {
        case Then::StayOpen: break;
        case Then::CloseLocally:
          ch->close();
          co_await expect(msg::kChannelClose);
          break;
        case Then::ServerCloses:
          link->send(msg::channel_only(msg::kChannelClose, own));
          co_await expect(msg::kChannelClose);
          break;
        case Then::ConnectionEnds:
          link->drop(Error("link reset"));
          break;
      }
      // Lets the client finish handling the close before the pieces are read, so blocks freed too
      // early would already be gone.
      co_await settle();
      std::string got;
      for (const auto piece : pieces) got += str(piece);
      EXPECT_TRUE(got == sent) << c.name << ": lent bytes changed under the reader";
      // Called in every case, including those where the channel has ended: giving bytes back must
      // still be allowed then.
      ch->consume(got.size());
      co_await settle();

      if (!c.read_after) {
        Message adjust = co_await expect(msg::kChannelWindowAdjust);
        Reader a = adjust.body();
        std::uint32_t to = 0, bytes = 0;
        EXPECT_TRUE(a.u32(to) && a.u32(bytes));
        EXPECT_EQ(to, server_id) << c.name;
        // One message has to return the whole lent amount, since everything was consumed in a
        // single call.
        EXPECT_GE(bytes, got.size()) << c.name;
        // The channel is still open with nothing left to read, so the read below would wait
        // forever.
        continue;
      }
      EXPECT_EQ(link->pending(), 0u) << c.name << ": sent something for a channel that is gone";
      // `pieces` still holds the earlier views, so finding it empty afterwards shows that a failed
      // read clears it and leaves no stale spans.
      const Error after = co_await ch->read_lent(pieces);
      EXPECT_TRUE(pieces.empty()) << c.name;
      // When read_after has text, it must be the message of the error; otherwise the stream has to
      // end in an orderly way.
      if (*c.read_after) {
        EXPECT_EQ(after.message(), c.read_after) << c.name;
      } else {
        EXPECT_TRUE(after.is_eof()) << c.name << ": " << after.message();
      }
    }
  });
}

TEST_F(ConnectionTest, RefusedOrUnusableSessionOpensFail) {
  run([&]() -> asio::awaitable<void> {
    auto refused = start(ex(), client->open_session());
    Message open = co_await expect(msg::kChannelOpen);
    Reader r = open.body();
    std::string type;
    std::uint32_t sender = 0;
    EXPECT_TRUE(r.string(type) && r.u32(sender));
    link->send(Writer().u8(msg::kChannelOpenFailure).u32(sender).u32(1).string("no sessions").string("").take());
    auto [none, err] = co_await result(refused);
    EXPECT_EQ(none, nullptr);
    // The client puts reason code 1 into words and adds the server's description in parentheses.
    EXPECT_EQ(err.message(), "ssh: channel open refused: administratively prohibited (no sessions)");

    // A maximum packet of 0 would make every write hang: the open fails and the channel is closed.
    auto zero = start(ex(), client->open_session());
    open = co_await expect(msg::kChannelOpen);
    // The reader is a view into the message it came from, so it has to be made anew after `open`
    // is replaced.
    r = open.body();
    EXPECT_TRUE(r.string(type) && r.u32(sender));
    link->send(Writer().u8(msg::kChannelOpenConfirmation).u32(sender).u32(4).u32(1000).u32(0).take());
    auto [none2, err2] = co_await result(zero);
    EXPECT_EQ(none2, nullptr);
    EXPECT_TRUE(err2);
    Message close = co_await expect(msg::kChannelClose);
    Reader c = close.body();
    std::uint32_t recipient = 0;
    EXPECT_TRUE(c.u32(recipient));
    // The server regards the channel as open after confirming it, so the client must close it
    // under the server's number, 4.
    EXPECT_EQ(recipient, 4u);
    // An unusable confirmation costs only that channel; the connection goes on.
    EXPECT_FALSE(link->closed());
  });
}

TEST_F(ConnectionTest, EndOfTransportEndsEveryChannelListenerAndRequest) {
  run([&]() -> asio::awaitable<void> {
    auto ch = co_await open_session(9);
    auto listener = co_await listen("127.0.0.1:5000");
    auto reading = start(ex(), read_all(ch));
    auto accepting = start(ex(), listener->accept());
    auto request = start(ex(), ch->send_request("exec", true, {}));
    // This request is never answered, so the end of the transport has to release it.
    auto listening = start(ex(), client->listen("tcp", "127.0.0.1:6000"));
    auto waiting = start(ex(), client->wait());
    // Lets all five tasks reach their waits, so the drop tests waking them rather than starting
    // them on a dead link.
    co_await settle();
    link->drop(Error("link reset"));

    auto got337 = co_await result(reading);
    EXPECT_EQ(got337.second.message(), "link reset");
    auto got338 = co_await result(accepting);
    // The accept ends as an orderly end of stream, while the read and client->wait() report the
    // reason for the drop.
    EXPECT_TRUE(got338.second.is_eof());
    auto got339 = co_await result(request);
    EXPECT_TRUE(got339);
    auto got340 = co_await result(listening);
    EXPECT_TRUE(got340.second);
    auto got341 = co_await result(waiting);
    EXPECT_EQ(got341.message(), "link reset");
    // Operations begun after the end must fail at once, since no message will come to wake them.
    auto [n, err] = co_await ch->write_all(std::span(reinterpret_cast<const std::uint8_t*>("x"), 1));
    EXPECT_TRUE(err);
    auto got344 = co_await client->open_session();
    EXPECT_TRUE(got344.second);
    auto got345 = co_await listener->accept();
    EXPECT_TRUE(got345.second.is_eof());
  });
}

TEST_F(ConnectionTest, ClientCloseEndsTheConnectionAsAnOrderlyEnd) {
  run([&]() -> asio::awaitable<void> {
    auto ch = co_await open_session(9);
    auto reading = start(ex(), read_all(ch));
    co_await settle();
    client->close();
    auto got355 = co_await result(reading);
    // The fake link records its own close reason, "fake: closed by client", but a local close must
    // reach the reader and wait() as an end of stream, not as that error.
    EXPECT_TRUE(got355.second.is_eof());
    auto got356 = co_await client->wait();
    EXPECT_TRUE(got356.is_eof());
    EXPECT_TRUE(link->closed());
  });
}

}  // namespace
}  // namespace ostrel::ssh::testing
