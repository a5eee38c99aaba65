// The session monitor, the command channel and the forwarding manager
// in-process: the test plays the relay over the connection layer's in-memory
// link, from the session's PLUMB to the proxied bytes and the UNPLUMB, the
// force-restart watchdog when the relay stops answering, a link that fails
// under a running session and a relay that refuses the session.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge-client/events/testing/recording_events.h"
#include "bridge-client/testing/agent_rig.h"
#include "bridge-client/version.h"
#include "ssh/connection/core/connection_messages.h"
#include "ssh/connection/testing/connection_test_support.h"
#include "ssh/wire/wire.h"

namespace ostrel::bridge {
namespace {

namespace msg = ssh::msg;
using ssh::Reader;
using ssh::Writer;
using ssh::testing::Message;
using ssh::testing::settle;
using namespace std::chrono_literals;
using testing::AgentRig;
using testing::expectInOrder;
using testing::FakeDataSource;

constexpr std::uint32_t kServerSessionId = 7;
constexpr std::uint32_t kServerForwardId = 50;

// The relay's side of one link. Like a real relay it takes the agent's
// keepalives as they come, and looks at one only when asked to.
class Relay {
 public:
  explicit Relay(std::shared_ptr<ssh::testing::FakeLink> link) : link_(std::move(link)) {}

  // The agent's next message, window adjustments passed over; empty once
  // the link is closed and drained.
  asio::awaitable<Message> next() {
    Message m;
    do {
      m.raw = co_await link_->next();
    } while (m.number() == msg::kChannelWindowAdjust);
    co_return m;
  }

  // The agent's next message other than a keepalive, which must be `number`.
  asio::awaitable<Message> expect(std::uint8_t number) {
    Message m;
    do {
      m = co_await next();
    } while (isKeepalive(m));
    EXPECT_EQ(m.number(), number);
    co_return m;
  }

  // The next message must be a keepalive on the relay's end of the session.
  asio::awaitable<void> expectKeepalive() {
    Message m = co_await next();
    Reader r = m.body();
    std::uint32_t recipient = 0;
    std::string type;
    bool wantReply = true;
    EXPECT_EQ(m.number(), msg::kChannelRequest);
    EXPECT_TRUE(r.u32(recipient) && r.string(type) && r.boolean(wantReply) && r.at_end());
    EXPECT_EQ(recipient, kServerSessionId);
    EXPECT_EQ(type, std::string("keepalive@") + ServiceDomain);
    EXPECT_FALSE(wantReply) << "a keepalive asks for no answer";
  }

  // The numbers of the messages the agent has written and the relay not yet
  // taken, keepalives left out.
  asio::awaitable<std::vector<std::uint8_t>> drainPending() {
    std::vector<std::uint8_t> numbers;
    while (link_->pending() > 0) {
      Message m = co_await next();
      if (!m.raw.empty() && !isKeepalive(m)) numbers.push_back(m.number());
    }
    co_return numbers;
  }

  // Reads until the agent has closed the link.
  asio::awaitable<void> untilClosed() {
    for (;;) {
      Message m = co_await next();
      if (m.raw.empty()) break;
    }
  }

  // Takes the agent's session open and checks it; returns the agent's channel id.
  asio::awaitable<std::uint32_t> takeSessionOpen() {
    Message open = co_await expect(msg::kChannelOpen);
    Reader r = open.body();
    std::string type;
    std::uint32_t sender = 0, window = 0, maxPacket = 0;
    EXPECT_TRUE(r.string(type) && r.u32(sender) && r.u32(window) && r.u32(maxPacket) && r.at_end());
    EXPECT_EQ(type, "session");
    EXPECT_EQ(window, 2097152u);
    EXPECT_EQ(maxPacket, 32768u);
    co_return sender;
  }

  // Takes the agent's session open and confirms it; returns the agent's channel id.
  asio::awaitable<std::uint32_t> acceptSession() {
    const std::uint32_t sender = co_await takeSessionOpen();
    link_->send(
        Writer().u8(msg::kChannelOpenConfirmation).u32(sender).u32(kServerSessionId).u32(1 << 20).u32(32768).take());
    co_return sender;
  }

  // Takes a global request, checks its name and address, and answers it (or not).
  asio::awaitable<void> expectForwardRequest(std::string name, std::string host, std::uint32_t port, bool answer) {
    Message request = co_await expect(msg::kGlobalRequest);
    Reader r = request.body();
    std::string got, gotHost;
    bool wantReply = false;
    std::uint32_t gotPort = 0;
    EXPECT_TRUE(r.string(got) && r.boolean(wantReply) && r.string(gotHost) && r.u32(gotPort));
    EXPECT_EQ(got, name);
    EXPECT_EQ(gotHost, host);
    EXPECT_EQ(gotPort, port);
    if (answer) link_->send(Bytes{msg::kRequestSuccess});
  }

  void data(std::uint32_t recipient, std::string_view text) {
    link_->send(Writer().u8(msg::kChannelData).u32(recipient).string(text).take());
  }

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

  void closeChannel(std::uint32_t recipient) {
    link_->send(Writer().u8(msg::kChannelEof).u32(recipient).take());
    link_->send(Writer().u8(msg::kChannelClose).u32(recipient).take());
  }

  ssh::testing::FakeLink& link() { return *link_; }

 private:
  static bool isKeepalive(const Message& m) {
    if (m.number() != msg::kChannelRequest) return false;
    Reader r = m.body();
    std::uint32_t recipient = 0;
    std::string type;
    return r.u32(recipient) && r.string(type) && type.starts_with("keepalive@");
  }

  std::shared_ptr<ssh::testing::FakeLink> link_;
};

// Turns the loop until `done` holds; a generous bound of turns stands in for a deadline.
asio::awaitable<bool> turnUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 100000 && !done(); ++i) co_await settle(1);
  co_return done();
}

TEST(Session, PlumbListensAcceptsProxiesAndUnplumbCancels) {
  AgentRig rig;
  rig.relayOverLink();
  std::shared_ptr<FakeDataSource> dataSource;
  rig.process.dataSource = [&](const std::string&) {
    dataSource = std::make_shared<FakeDataSource>();
    return std::pair<std::shared_ptr<task::Stream>, Error>{dataSource, Error()};
  };
  Relay relay(rig.link);

  const std::string log = rig.run([&]() -> asio::awaitable<void> {
    const std::uint32_t session = co_await relay.acceptSession();
    relay.data(session, "PLUMB 10.1.2.3:5432 TO 0.0.0.0:9000\n");
    co_await relay.expectForwardRequest("tcpip-forward", "0.0.0.0", 9000, true);

    relay.forward("0.0.0.0", 9000);
    Message confirmed = co_await relay.expect(msg::kChannelOpenConfirmation);
    Reader r = confirmed.body();
    std::uint32_t recipient = 0, agentId = 0;
    EXPECT_TRUE(r.u32(recipient) && r.u32(agentId));
    EXPECT_EQ(recipient, kServerForwardId);

    relay.data(agentId, "SELECT 1");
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
    co_await settle(50);
  });

  EXPECT_TRUE(rig.serverFinished);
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
    relay.data(session, "HELLO there\nPLUMB\n");
    relay.data(session, "PLUMB 10.1.2.3:5432 TO 0.0.0.0:9001\n");
    // The refusal is the relay's answer to the request; the agent goes on.
    co_await relay.expectForwardRequest("tcpip-forward", "0.0.0.0", 9001, false);
    rig.link->send(Bytes{msg::kRequestFailure});
    relay.data(session, "UNPLUMB FROM 0.0.0.0:9001\n");
    co_await settle(100);
    EXPECT_EQ(co_await relay.drainPending(), std::vector<std::uint8_t>{}) << "nothing to cancel: no listener was opened";
  });
  EXPECT_TRUE(rig.serverFinished);
  EXPECT_TRUE(rig.process.dataSourceDials.empty());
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
    co_await settle(20);
    relay.closeChannel(session);
    co_await relay.expect(msg::kChannelClose);
    // The cancellation is never answered: only the watchdog ends the wait.
    co_await relay.expectForwardRequest("cancel-tcpip-forward", "0.0.0.0", 9000, false);
    while (!(co_await rig.link->next()).empty()) {
    }
  });
  EXPECT_FALSE(rig.serverFinished);
  EXPECT_EQ(rig.process.exits, std::vector<int>{ExitForceRestart});
  expectInOrder(log, {"msg=\"exiting command processor (EOF)\"", "msg=\"cleanup complete\"",
                      "msg=\"closing all query connection handlers\" open_query_conn_handlers=1",
                      "level=warning msg=\"CloseAll timed out, force exiting(1) to restart\" context=connect-loop "
                      "host=\"relay.test:22\" timeout_seconds=60"});
  EXPECT_EQ(log.find("disconnected from server"), std::string::npos) << log;
}

// Turns the loop until the agent has dialled its `n`th relay link.
asio::awaitable<std::shared_ptr<ssh::testing::FakeLink>> dialled(AgentRig& rig, std::size_t n) {
  EXPECT_TRUE(co_await turnUntil([&] { return rig.links.size() >= n; })) << "no dial number " << n;
  co_return rig.links.size() >= n ? rig.links[n - 1] : std::make_shared<ssh::testing::FakeLink>(rig.io.get_executor());
}

// Turns the loop until the latest event `events` saw is `event`.
asio::awaitable<bool> sawLast(const testing::RecordingEvents& events, std::string event) {
  co_return co_await turnUntil([&] { return !events.seen.empty() && events.seen.back() == event; });
}

// The events tell the same story as the log: the link, the session, the
// forward and its connection with the bytes it carried, the forward's end,
// the session's end and the link let go, then the next link.
TEST(Session, EventsFollowTheSessionFromConnectToDisconnect) {
  AgentRig rig;
  rig.relayOverLink();
  auto events = std::make_shared<testing::RecordingEvents>();
  rig.process.events = events;
  std::shared_ptr<FakeDataSource> dataSource;
  rig.process.dataSource = [&](const std::string&) {
    dataSource = std::make_shared<FakeDataSource>();
    return std::pair<std::shared_ptr<task::Stream>, Error>{dataSource, Error()};
  };
  Relay relay(rig.link);

  rig.run([&]() -> asio::awaitable<void> {
    const std::uint32_t session = co_await relay.acceptSession();
    relay.data(session, "PLUMB 10.1.2.3:5432 TO 0.0.0.0:9000\n");
    co_await relay.expectForwardRequest("tcpip-forward", "0.0.0.0", 9000, true);
    relay.forward("0.0.0.0", 9000);
    Message confirmed = co_await relay.expect(msg::kChannelOpenConfirmation);
    Reader r = confirmed.body();
    std::uint32_t recipient = 0, agentId = 0;
    EXPECT_TRUE(r.u32(recipient) && r.u32(agentId));
    relay.data(agentId, "SELECT 1");
    EXPECT_TRUE(co_await turnUntil([&] { return dataSource && dataSource->fromAgent == "SELECT 1"; }));
    dataSource->send("one row");
    co_await relay.expect(msg::kChannelData);

    relay.closeChannel(agentId);
    // The agent's end of the connection, whatever it sends before its close.
    for (;;) {
      Message m = co_await relay.next();
      if (m.raw.empty() || m.number() == msg::kChannelClose) break;
    }
    EXPECT_TRUE(co_await sawLast(*events, "0.0.0.0:9000 connection closed to=8 from=7"));
    relay.data(session, "UNPLUMB FROM 0.0.0.0:9000\n");
    co_await relay.expectForwardRequest("cancel-tcpip-forward", "0.0.0.0", 9000, true);
    EXPECT_TRUE(co_await sawLast(*events, "forward removed 0.0.0.0:9000"));
    relay.closeChannel(session);
    co_await dialled(rig, 2);
    EXPECT_TRUE(co_await sawLast(*events, "connected relay.test:22"));
  });

  EXPECT_TRUE(rig.serverFinished);
  EXPECT_EQ(events->seen, (std::vector<std::string>{
                              "connecting relay.test:22",
                              "connected relay.test:22",
                              "session started",
                              "forward added 0.0.0.0:9000",
                              "0.0.0.0:9000 connection accepted",
                              "0.0.0.0:9000 connection opened to=0 from=0",
                              "0.0.0.0:9000 connection closed to=8 from=7",
                              "forward removed 0.0.0.0:9000",
                              "session ended",
                              "disconnected",
                              "connecting relay.test:22",
                              "connected relay.test:22",
                          }));
}

// A session that runs with keepalives until the relay's link goes wrong under
// it; the session winds down and the supervisor dials again.
TEST(SessionMonitor, ALinkThatFailsUnderTheSessionEndsItAndTheSupervisorDialsAgain) {
  struct Case {
    std::string name;
    // What the relay does once it has taken the first keepalive.
    std::function<asio::awaitable<void>(Relay&, std::uint32_t agentSession)> fault;
    std::vector<std::string> records;
    std::string protocolFailure;  // how the agent fails the link, if it does
    // Short only where the case waits it out: a loaded machine may pause
    // the test for longer than a short timeout at any other step.
    std::chrono::milliseconds replyTimeout = ssh::kReplyTimeout;
  };
  const std::vector<Case> cases = {
      {"the agent's writes fail",
       [](Relay& relay, std::uint32_t) -> asio::awaitable<void> {
         relay.link().fail_writes(Error("fake: broken pipe"));
         co_return;
       },
       {"level=error msg=\"keepalive failed, recycling connection\" error=\"fake: broken pipe\"\n"},
       ""},
      {"the relay answers a keepalive that asked for no answer",
       [](Relay& relay, std::uint32_t agentSession) -> asio::awaitable<void> {
         relay.link().send(msg::channel_only(msg::kChannelFailure, agentSession));
         co_return;
       },
       {"level=error msg=\"exiting command loop; error reading command\" context=session-command-reader "
        "error=\"ssh: protocol error: unexpected channel request reply\""},
       "ssh: protocol error: unexpected channel request reply"},
      {"the relay leaves a request unanswered past the reply timeout",
       [](Relay& relay, std::uint32_t agentSession) -> asio::awaitable<void> {
         relay.data(agentSession, "PLUMB 10.1.2.3:5432 TO 0.0.0.0:9000\n");
         co_await relay.expectForwardRequest("tcpip-forward", "0.0.0.0", 9000, false);
       },
       {"level=error msg=\"failed to create query connection listener\"",
        "error=\"ssh: no answer to tcpip-forward within 250ms\""},
       "",
       250ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRig rig;
    rig.relayOverLink(c.replyTimeout);
    const std::string log = rig.run([&]() -> asio::awaitable<void> {
      Relay relay(rig.link);
      const std::uint32_t agentSession = co_await relay.acceptSession();
      co_await relay.expectKeepalive();
      co_await c.fault(relay, agentSession);
      co_await relay.untilClosed();
      EXPECT_EQ(relay.link().protocol_failure().message(), c.protocolFailure);

      Relay again(co_await dialled(rig, 2));
      co_await again.acceptSession();
      co_await again.expectKeepalive();
    });
    EXPECT_TRUE(rig.serverFinished);
    EXPECT_TRUE(rig.process.exits.empty());
    EXPECT_EQ(rig.process.relayDials.size(), 2u);
    std::vector<std::string> records = c.records;
    for (const char* text : {"msg=\"Closing client connection.\" context=session-monitor",
                             "msg=\"cleaning up...\" context=session-monitor",
                             "msg=\"Session closed\" context=session-monitor",
                             "msg=\"cleanup complete\" context=session-monitor",
                             "msg=\"disconnected from server\" context=connect-loop host=\"relay.test:22\"",
                             "msg=\"attempting to connect to server.\"", "msg=connected"}) {
      records.push_back(text);
    }
    expectInOrder(log, records);
    const auto keepaliveExit = log.find("msg=\"exiting keepalive loop\" context=session-keepalive-sender");
    ASSERT_NE(keepaliveExit, std::string::npos) << log;
    EXPECT_LT(keepaliveExit, log.find("msg=\"cleanup complete\"")) << "the sender ends before the cleanup completes";
  }
}

// A relay that will not give the agent its session: no task starts, the
// supervisor lets go of the connection, pauses longer each time and dials
// again; a session that opens starts the pauses afresh.
TEST(SessionMonitor, ARefusedSessionBacksOffAndDialsAgain) {
  struct Case {
    std::string name;
    std::function<void(Relay&, std::uint32_t agentSession)> refuse;
    std::string error;
    std::chrono::milliseconds replyTimeout = ssh::kReplyTimeout;  // short only where waited out
  };
  const std::vector<Case> cases = {
      {"open failure",
       [](Relay& relay, std::uint32_t agentSession) {
         relay.link().send(Writer()
                               .u8(msg::kChannelOpenFailure)
                               .u32(agentSession)
                               .u32(msg::kAdministrativelyProhibited)
                               .string("no sessions today")
                               .string("")
                               .take());
       },
       "ssh: channel open refused: administratively prohibited (no sessions today)"},
      {"no answer", [](Relay&, std::uint32_t) {}, "ssh: no answer to the session open within 250ms", 250ms},
      {"link dropped", [](Relay& relay, std::uint32_t) { relay.link().drop(Error("fake: connection reset")); },
       "fake: connection reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRig rig;
    rig.relayOverLink(c.replyTimeout);
    // Refused, refused, refused, a session that the relay ends, refused.
    const std::vector<bool> accepts = {false, false, false, true, false};
    const std::string log = rig.run([&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < accepts.size(); ++i) {
        Relay relay(co_await dialled(rig, i + 1));
        const std::uint32_t agentSession = co_await relay.takeSessionOpen();
        if (accepts[i]) {
          relay.link().send(Writer()
                                .u8(msg::kChannelOpenConfirmation)
                                .u32(agentSession)
                                .u32(kServerSessionId)
                                .u32(1 << 20)
                                .u32(32768)
                                .take());
          relay.closeChannel(agentSession);
          co_await relay.expect(msg::kChannelClose);
        } else {
          c.refuse(relay, agentSession);
          // Nothing follows a refused open on that link: no request, no
          // keepalive, only its close.
          Message after = co_await relay.next();
          EXPECT_TRUE(after.raw.empty()) << "message " << int(after.number()) << " after a refused session";
        }
        co_await relay.untilClosed();
      }
      co_await dialled(rig, accepts.size() + 1);
    });
    EXPECT_TRUE(rig.serverFinished);
    EXPECT_TRUE(rig.process.exits.empty());
    EXPECT_TRUE(rig.process.dataSourceDials.empty());
    const std::string refused =
        "level=error msg=\"unable to open session\" context=session-monitor error=\"" + c.error + "\" pause_seconds=";
    const std::string redial = "msg=\"disconnected from server\"";
    expectInOrder(log, {refused + "2\n", redial, refused + "4\n", redial, refused + "8\n", redial,
                        "msg=\"exiting command processor (EOF)\"", "msg=\"cleanup complete\"", redial,
                        refused + "2\n", redial, "msg=\"attempting to connect to server.\""});
    std::size_t windDowns = 0;
    for (auto at = log.find("Closing client connection."); at != std::string::npos;
         at = log.find("Closing client connection.", at + 1)) {
      ++windDowns;
    }
    EXPECT_EQ(windDowns, 1u) << "only the session that opened has tasks to wind down";
  }
}

}  // namespace
}  // namespace ostrel::bridge
