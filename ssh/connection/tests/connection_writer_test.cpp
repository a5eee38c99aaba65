// The connection's one writer: channel data goes out from the caller's bytes
// in the order of everything else the connection sends, and bytes whose
// caller gave up are never read. The fake link reads a message only once its
// writes are no longer stalled, as the real transport reads it only once it
// has room, so the sanitizer build catches a read of bytes that are gone.
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "ssh/connection/connection.h"
#include "ssh/connection/testing/connection_test_support.h"

namespace ostrel::ssh::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

std::span<const std::uint8_t> view(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST_F(ConnectionTest, DataQueuedBeforeACloseLeavesBeforeTheClose) {
  run([&]() -> asio::awaitable<void> {
    auto ch = co_await open_session(9);
    link->stall_writes(true);
    const std::string text(100000, 'd');  // four packets
    auto written = start(ex(), ch->write_all(view(text)));
    co_await settle();
    ch->close();
    link->stall_writes(false);

    std::size_t received = 0;
    while (received < text.size()) {
      Message m = co_await expect(msg::kChannelData);
      std::uint32_t recipient = 0;
      std::span<const std::uint8_t> d;
      Reader r = m.body();
      EXPECT_TRUE(r.u32(recipient) && r.string(d));
      if (d.empty()) break;
      received += d.size();
    }
    EXPECT_EQ(received, text.size());
    co_await expect(msg::kChannelClose);
    auto [n, err] = co_await result(written);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(n, text.size());
  });
}

// A write that finds the line idle is sent by its own task; what the core
// comes to owe meanwhile goes out right behind it, by the writer.
TEST_F(ConnectionTest, AReplyOwedWhileACallerWritesLeavesRightAfterItsData) {
  run([&]() -> asio::awaitable<void> {
    auto ch = co_await open_session(9);
    link->stall_writes(true);
    const std::string text(100000, 'd');  // four packets
    auto written = start(ex(), ch->write_all(view(text)));
    co_await settle();
    link->send(Writer().u8(msg::kGlobalRequest).string("keepalive@openssh.com").boolean(true).take());
    co_await settle();
    link->stall_writes(false);

    for (int packet = 0; packet < 4; ++packet) co_await expect(msg::kChannelData);
    co_await expect(msg::kRequestFailure);
    auto [n, err] = co_await result(written);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(n, text.size());
  });
}

// A write raced by a timer loses while its data still waits behind another
// message: it leaves the line, and its bytes, freed at once, are never read.
TEST_F(ConnectionTest, AWriteGivenUpBeforeTheWriterTookItIsNeverSent) {
  run([&]() -> asio::awaitable<void> {
    auto ch = co_await open_session(9);
    link->stall_writes(true);
    auto request = start(ex(), ch->send_request("env", false, {}));
    co_await settle();
    auto data = std::make_unique<std::string>(1000, 'x');
    asio::steady_timer timer(ex(), std::chrono::milliseconds(10));
    auto raced = co_await (ch->write_all(view(*data)) || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(raced.index(), 1u) << "the write finished while writes were stalled";
    data.reset();
    link->stall_writes(false);

    co_await expect(msg::kChannelRequest);
    auto sent = co_await result(request);
    EXPECT_FALSE(sent) << sent.message();
    co_await settle();
    EXPECT_EQ(link->pending(), 0u) << "the given-up data went out";
    EXPECT_FALSE(link->closed());
    // The channel goes on: the next write is sent whole.
    const std::string more = "more";
    auto [n, err] = co_await ch->write_all(view(more));
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(n, more.size());
    Message m = co_await expect(msg::kChannelData);
    EXPECT_EQ(str(m.raw).substr(msg::kDataOffset), more);
  });
}

// A connection opened while the line is busy: accept does not wait for its
// confirmation to leave, so the channel's first data queue right behind the
// confirmation instead of behind another turn of whatever keeps the line busy.
TEST_F(ConnectionTest, AnAcceptBehindABusyLineReturnsAtOnceAndItsDataFollowTheConfirmation) {
  run([&]() -> asio::awaitable<void> {
    auto ch = co_await open_session(9);
    auto ln = co_await listen("127.0.0.1:5000");
    link->stall_writes(true);
    const std::string bulk(100000, 'd');  // four packets
    auto busy = start(ex(), ch->write_all(view(bulk)));
    co_await settle();
    forward(77, "127.0.0.1", 5000);
    auto accepting = start(ex(), ln->accept());
    co_await settle();
    EXPECT_TRUE(accepting->ready()) << "accept waited for the stalled line";
    if (!accepting->ready()) link->stall_writes(false);  // else the wait below would never end
    auto [forwarded, err] = co_await result(accepting);
    if (!forwarded) {
      ADD_FAILURE() << err.message();
      co_return;
    }
    const std::string greeting = "hello";
    auto greeted = start(ex(), forwarded->write_all(view(greeting)));
    co_await settle();
    link->stall_writes(false);

    for (int packet = 0; packet < 4; ++packet) co_await expect(msg::kChannelData);
    Message confirmation = co_await expect(msg::kChannelOpenConfirmation);
    std::uint32_t recipient = 0;
    EXPECT_TRUE(confirmation.body().u32(recipient));
    EXPECT_EQ(recipient, 77u);
    Message first = co_await expect(msg::kChannelData);
    EXPECT_TRUE(first.body().u32(recipient));
    EXPECT_EQ(recipient, 77u);
    EXPECT_EQ(str(first.raw).substr(msg::kDataOffset), greeting);
    EXPECT_EQ((co_await result(busy)).first, bulk.size());
    EXPECT_EQ((co_await result(greeted)).first, greeting.size());
  });
}

TEST_F(ConnectionTest, TheEndOfTheConnectionFailsWritesWaitingForTheWriter) {
  run([&]() -> asio::awaitable<void> {
    auto ch = co_await open_session(9);
    link->stall_writes(true);
    const std::string text(100000, 'd');
    auto first = start(ex(), ch->write_all(view(text)));
    auto second = start(ex(), ch->send_request("env", false, {}));
    co_await settle();
    link->drop(Error("link reset"));
    auto [n, err] = co_await result(first);
    EXPECT_TRUE(err);
    EXPECT_EQ(n, 0u) << "nothing reached the link";
    auto request_err = co_await result(second);
    EXPECT_TRUE(request_err);
    EXPECT_EQ(link->pending(), 0u);
  });
}

}  // namespace
}  // namespace ostrel::ssh::testing
