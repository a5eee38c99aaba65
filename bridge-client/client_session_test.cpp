// The session monitor, the command channel and the forwarding manager
// in-process: the test plays the relay over the connection layer's in-memory
// link, from the session's PLUMB to the proxied bytes and the UNPLUMB, and
// the force-restart watchdog when the relay stops answering.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge-client/testing/agent_rig.h"
#include "ssh/connection/core/connection_messages.h"
#include "ssh/connection/tests/connection_test_support.h"
#include "ssh/wire/wire.h"

namespace ostrel::bridge {
namespace {

namespace msg = ssh::msg;
using ssh::Reader;
using ssh::Writer;
using ssh::testing::Message;
using ssh::testing::settle;
using testing::AgentRig;
using testing::FakeDataSource;

// The relay's own numbers for its ends of the two channels. SSH messages carry the receiver's
// number, so the agent must address the relay with these while the relay uses the ids the agent
// chose.
constexpr std::uint32_t kServerSessionId = 7;
constexpr std::uint32_t kServerForwardId = 50;

// The relay's side of the link.
class Relay {
 public:
  explicit Relay(std::shared_ptr<ssh::testing::FakeLink> link) : link_(std::move(link)) {}

  // The agent's next message, which must be `number`; window adjustments
  // the agent sends along the way are passed over.
  asio::awaitable<Message> expect(std::uint8_t number) {
    // A wrong number is a non-fatal failure: the message is still returned and the caller's own
    // reads then report what they find.
    Message m;
    do {
      m.raw = co_await link_->next();
    } while (m.number() == msg::kChannelWindowAdjust);
    EXPECT_EQ(m.number(), number);
    co_return m;
  }

  // Takes the agent's session open and confirms it; returns the agent's channel id.
  asio::awaitable<std::uint32_t> acceptSession() {
    Message open = co_await expect(msg::kChannelOpen);
    Reader r = open.body();
    std::string type;
    std::uint32_t sender = 0;
    // The && chain keeps the reads in wire order and stops at the first that fails. The window and
    // packet size that follow in the open are left unread.
    EXPECT_TRUE(r.string(type) && r.u32(sender));
    EXPECT_EQ(type, "session");
    // Recipient first, then the relay's own id, a window of 1 << 20 = 1048576 bytes and packets of
    // up to 32768.
    link_->send(
        Writer().u8(msg::kChannelOpenConfirmation).u32(sender).u32(kServerSessionId).u32(1 << 20).u32(32768).take());
    co_return sender;
  }

  // Takes a global request, checks its name and address, and answers it (or not).
  asio::awaitable<void> expectForwardRequest(std::string name, std::string host, std::uint32_t port, bool answer) {
    Message request = co_await expect(msg::kGlobalRequest);
    Reader r = request.body();
    std::string got, gotHost;
    // Read only to get past it to the address; its value is not checked.
    bool wantReply = false;
    std::uint32_t gotPort = 0;
    EXPECT_TRUE(r.string(got) && r.boolean(wantReply) && r.string(gotHost) && r.u32(gotPort));
    EXPECT_EQ(got, name);
    EXPECT_EQ(gotHost, host);
    EXPECT_EQ(gotPort, port);
    // The bare message number is a full reply here: a success carries a port only when port 0 was
    // asked for.
    if (answer) link_->send(Bytes{msg::kRequestSuccess});
  }

  void data(std::uint32_t recipient, std::string_view text) {
    link_->send(Writer().u8(msg::kChannelData).u32(recipient).string(text).take());
  }

  // `host` and `port` name the listener the connection came in on; the last address and port stand
  // for the far client and are arbitrary.
  void forward(std::string_view host, std::uint32_t port) {
    link_->send(Writer()
                    .u8(msg::kChannelOpen)
                    .string("forwarded-tcpip")
                    .u32(kServerForwardId)
                    .u32(1 << 20)
                    .u32(32768)
                    .string(host)
                    .u32(port)
                    .string("10.0.0.1")
                    .u32(40000)
                    .take());
  }

  // End of data goes ahead of the close, so the agent's command reader meets an orderly end,
  // logged as EOF.
  void closeChannel(std::uint32_t recipient) {
    link_->send(Writer().u8(msg::kChannelEof).u32(recipient).take());
    link_->send(Writer().u8(msg::kChannelClose).u32(recipient).take());
  }

 private:
  std::shared_ptr<ssh::testing::FakeLink> link_;
};

// Turns the loop until `done` holds; a generous bound of turns stands in for a deadline.
asio::awaitable<bool> turnUntil(const std::function<bool()>& done) {
  // `done` is tested before each turn and once more after the last. It is held by reference, so
  // await the call in the same expression that creates the function.
  for (int i = 0; i < 100000 && !done(); ++i) co_await settle(1);
  co_return done();
}

// Each search starts where the last match ended, so a text found at 40 with length 10 sends the
// next search to 50. Other records may lie in between. A miss leaves this function but not the
// calling test.
void expectInOrder(const std::string& log, const std::vector<std::string>& texts) {
  std::size_t at = 0;
  for (const auto& text : texts) {
    auto found = log.find(text, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\nin:\n" << log;
    at = found + text.size();
  }
}

// Follows one listener through its life: opened by PLUMB, used by one connection in both
// directions, cancelled by UNPLUMB.
TEST(Session, PlumbListensAcceptsProxiesAndUnplumbCancels) {
  AgentRig rig;
  rig.relayOverLink();
  std::shared_ptr<FakeDataSource> dataSource;
  // Keeps a second handle on the stream the agent is given, so the script can read what arrived
  // and send rows back. It stays null until the agent dials.
  rig.process.dataSource = [&](const std::string&) {
    dataSource = std::make_shared<FakeDataSource>();
    return std::pair<std::shared_ptr<common::Stream>, Error>{dataSource, Error()};
  };
  Relay relay(rig.link);

  const std::string log = rig.run([&]() -> asio::awaitable<void> {
    const std::uint32_t session = co_await relay.acceptSession();
    relay.data(session, "PLUMB 10.1.2.3:5432 TO 0.0.0.0:9000\n");
    co_await relay.expectForwardRequest("tcpip-forward", "0.0.0.0", 9000, true);

    relay.forward("0.0.0.0", 9000);
    Message confirmed = co_await relay.expect(msg::kChannelOpenConfirmation);
    Reader r = confirmed.body();
    // The agent's id comes second and is the number later data must be sent to.
    std::uint32_t recipient = 0, agentId = 0;
    EXPECT_TRUE(r.u32(recipient) && r.u32(agentId));
    EXPECT_EQ(recipient, kServerForwardId);

    relay.data(agentId, "SELECT 1");
    // The channel can be confirmed before the data source is dialled, hence the null test.
    EXPECT_TRUE(co_await turnUntil([&] { return dataSource && dataSource->fromAgent == "SELECT 1"; }));
    dataSource->send("one row");
    Message rows = co_await relay.expect(msg::kChannelData);
    Reader d = rows.body();
    std::uint32_t to = 0;
    std::string text;
    EXPECT_TRUE(d.u32(to) && d.string(text));
    EXPECT_EQ(to, kServerForwardId);
    EXPECT_EQ(text, "one row");

    relay.data(session, "UNPLUMB FROM 0.0.0.0:9000\n");
    co_await relay.expectForwardRequest("cancel-tcpip-forward", "0.0.0.0", 9000, true);
    // Leaves the agent some turns to log the removal after the relay's answer.
    co_await settle(50);
  });

  EXPECT_TRUE(rig.serverFinished);
  // One dial, made for the forwarded connection, to the address PLUMB gave.
  EXPECT_EQ(rig.process.dataSourceDials, std::vector<std::string>{"10.1.2.3:5432"});
  EXPECT_TRUE(rig.process.exits.empty());
  expectInOrder(log, {
                         "msg=connected context=connect-loop host=\"relay.test:22\"",
                         "msg=\"processing create command\" command=PLUMB context=session-create-query-connection-listener "
                         "downstream=\"10.1.2.3:5432\" upstream=\"0.0.0.0:9000\"",
                         "msg=\"accepted query connection\"",
                         "msg=\"attempting to connect to data source\"",
                         "msg=\"connected to data source\"",
                         "msg=\"u <-> d proxy active\"",
                         "msg=\"processing remove command\" command=UNPLUMB context=session-remove-query-connection-listener "
                         "upstream=\"0.0.0.0:9000\"",
                         "msg=\"removed query connection handler\"",
                     });
  EXPECT_NE(log.find("msg=\"done waiting for query connections\""), std::string::npos) << log;
  // The relay may open a connection right behind its reply: the handler can
  // accept it before the processor logs, so only the record itself is pinned.
  EXPECT_NE(log.find("msg=\"created query connection handler\" command=PLUMB"), std::string::npos) << log;
}

TEST(Session, UnexpectedAndRefusedCommandsOpenNoListener) {
  AgentRig rig;
  rig.relayOverLink();
  Relay relay(rig.link);
  const std::string log = rig.run([&]() -> asio::awaitable<void> {
    const std::uint32_t session = co_await relay.acceptSession();
    // Two commands in one data message: the reader has to cut at the newlines, and PLUMB without
    // its addresses counts as unexpected too.
    relay.data(session, "HELLO there\nPLUMB\n");
    relay.data(session, "PLUMB 10.1.2.3:5432 TO 0.0.0.0:9001\n");
    // The refusal is the relay's answer to the request; the agent goes on.
    co_await relay.expectForwardRequest("tcpip-forward", "0.0.0.0", 9001, false);
    rig.link->send(Bytes{msg::kRequestFailure});
    // The handler outlives its refused listener, so UNPLUMB still finds one to remove.
    relay.data(session, "UNPLUMB FROM 0.0.0.0:9001\n");
    co_await settle(100);
  });
  EXPECT_TRUE(rig.serverFinished);
  EXPECT_TRUE(rig.process.dataSourceDials.empty());
  EXPECT_EQ(rig.link->pending(), 0u) << "nothing to cancel: no listener was opened";
  expectInOrder(log, {"msg=\"unexpected command\" command=\"HELLO there\\n\" context=session-command-reader",
                      "msg=\"unexpected command\" command=\"PLUMB\\n\" context=session-command-reader",
                      "msg=\"failed to create query connection listener\"",
                      "msg=\"removed query connection handler\""});
}

TEST(Session, CloseAllThatOverrunsTheForceRestartTimeoutAsksForExitOne) {
  AgentRig rig;
  rig.relayOverLink();
  Relay relay(rig.link);
  const std::string log = rig.run([&]() -> asio::awaitable<void> {
    const std::uint32_t session = co_await relay.acceptSession();
    relay.data(session, "PLUMB 10.1.2.3:5432 TO 0.0.0.0:9000\n");
    co_await relay.expectForwardRequest("tcpip-forward", "0.0.0.0", 9000, true);
    // Lets the handler settle in before the session ends, as the count of one open handler is
    // checked below.
    co_await settle(20);
    relay.closeChannel(session);
    co_await relay.expect(msg::kChannelClose);
    // The cancellation is never answered: only the watchdog ends the wait.
    co_await relay.expectForwardRequest("cancel-tcpip-forward", "0.0.0.0", 9000, false);
    // Keeps reading without answering until the link yields an empty message.
    while (!(co_await rig.link->next()).empty()) {
    }
  });
  EXPECT_FALSE(rig.serverFinished);
  EXPECT_EQ(rig.process.exits, std::vector<int>{ExitForceRestart});
  // The warning carries connect-loop and the host because Run logs it through the entry
  // connectWithBackoff filled.
  expectInOrder(log, {"msg=\"exiting command processor (EOF)\"", "msg=\"cleanup complete\"",
                      "msg=\"closing all query connection handlers\" open_query_conn_handlers=1",
                      "level=warning msg=\"CloseAll timed out, force exiting(1) to restart\" context=connect-loop "
                      "host=\"relay.test:22\" timeout_seconds=60"});
  // Run writes this record only after a CloseAll that ended in time.
  EXPECT_EQ(log.find("disconnected from server"), std::string::npos) << log;
}

}  // namespace
}  // namespace ostrel::bridge
