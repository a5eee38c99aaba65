// The agent's figures and their exposition, driven by hand.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge-client/monitoring/agent_metrics.h"
#include "bridge-client/monitoring/metrics_endpoint.h"
#include "net/net_error.h"
#include "ssh/transport/core/auth_password.h"
#include "ssh/transport/core/messages.h"
#include "ssh/wire/wire.h"

namespace ostrel::bridge {
namespace {

// Matches whole lines only: "ostrel_bridge_open_listeners 1" is not found in
// "ostrel_bridge_open_listeners 1001". The newline put before the text lets its first line match
// too, while the last line matches only if the text ends in a newline.
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The failures are made as the layers make them: the network library's dial
// failures, the SSH layer's answer to a refused login, each wrapped on its
// way up as the dial wraps it. The texts alone never decide.
TEST(AgentMetrics, DialFailuresAreClassifiedByStage) {
  // Encodes a real login failure message (type byte, list of methods, partial flag) and lets the
  // SSH layer turn it into an error, so the mark that classification looks for comes from
  // production code and has to survive the wrap.
  const auto refusedLogin = [](std::vector<std::string> methods, bool partial) {
    ssh::Writer payload;
    payload.u8(ssh::msg::kUserauthFailure).name_list(methods).boolean(partial);
    return ssh::failure_error(payload.take()).wrap("ssh: handshake failed");
  };
  struct Case {
    Error error;
    bool hostKeyRejected;
    ConnectOutcome outcome;
  };
  // The login cases vary the methods offered and the partial flag, and neither may change the
  // outcome. The two host key cases carry plain errors, so only the flag set to true keeps them
  // from counting as handshake failures.
  const std::vector<Case> cases = {
      {net::unreachable("dial tcp 127.0.0.1:9: connect: connection refused"), false, ConnectOutcome::DialFailure},
      {net::unreachable("dial tcp: lookup relay.invalid: host not found"), false, ConnectOutcome::DialFailure},
      {net::unreachable("dial tcp 10.0.0.1:22: i/o timeout").wrap("proxy"), false, ConnectOutcome::DialFailure},
      {refusedLogin({"password"}, false), false, ConnectOutcome::LoginRefused},
      {refusedLogin({"publickey"}, false), false, ConnectOutcome::LoginRefused},
      {refusedLogin({"password", "publickey"}, true), false, ConnectOutcome::LoginRefused},
      {ssh::login_denied("server demands a password change").wrap("ssh: handshake failed"), false,
       ConnectOutcome::LoginRefused},
      {Error("ssh: handshake failed: invalid host key: AAAA"), true, ConnectOutcome::HostKeyRejected},
      {Error("ssh: handshake failed: ssh: cert has expired"), true, ConnectOutcome::HostKeyRejected},
      {Error("ssh: handshake failed: ssh: no common algorithm for key exchange"), false,
       ConnectOutcome::HandshakeFailure},
      {Error("ssh: handshake timed out"), false, ConnectOutcome::HandshakeFailure},
      // Only the mark counts: a text that reads like another stage does not.
      {Error("dial tcp 127.0.0.1:9: connect: connection refused"), false, ConnectOutcome::HandshakeFailure},
      {Error("ssh: handshake failed: ssh: unable to authenticate: password refused"), false,
       ConnectOutcome::HandshakeFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(classifyDialFailure(c.error, c.hostKeyRejected), c.outcome);
  }
}

const BuildInfo kBuild{"1.5.2", "3ca9505"};

TEST(AgentMetrics, ExpositionFollowsTheSessionAndTheTraffic) {
  // A half second is exact in binary floating point, so the exposition can be compared as text
  // without rounding digits.
  double now = 1700000000.5;
  AgentMetrics m(kBuild, [&] { return now; });
  std::string text = m.exposition();
  EXPECT_TRUE(has_line(text, "ostrel_bridge_build_info{version=\"1.5.2\",commit=\"3ca9505\"} 1")) << text;
  EXPECT_TRUE(has_line(text, "ostrel_bridge_session_up 0"));
  // The series for an outcome is present at zero before anything has happened, not first created
  // by an event.
  EXPECT_TRUE(has_line(text, "ostrel_bridge_connection_attempts_total{outcome=\"success\"} 0"));
  EXPECT_EQ(m.notReadyReason(), "no session: not connected yet");

  m.connectFailed("relay.test:22", net::unreachable("dial tcp 127.0.0.1:9: connect: connection refused"));
  EXPECT_EQ(m.notReadyReason(), "no session: last connection attempt failed: dial_failure");
  // Starting a session also counts as a successful attempt: no other call here accounts for the
  // success total of 1 expected below, next to the 1 for the dial failure.
  m.sessionStarted();
  auto forward = m.forwardAdded("127.0.0.1:5432");
  forward->connectionAccepted();
  // The open connection is tracked by the address of this tally, so it has to stay alive and in
  // place from connectionOpened to connectionClosed.
  ForwardedBytes bytes;
  forward->connectionOpened(bytes);
  // Added after the connection was reported open and without telling the observer; the figures
  // below see 300 and 7 only because exposition reads the live tally.
  bytes.toDataSource += 300;
  bytes.fromDataSource += 7;
  m.keepaliveFailed();
  text = m.exposition();
  // The earlier dial failure no longer shows: a running session leaves the reason empty whatever
  // came before it.
  EXPECT_EQ(m.notReadyReason(), "");
  for (const char* line : {
           "ostrel_bridge_session_up 1",
           "ostrel_bridge_session_start_time_seconds 1700000000.5",
           "ostrel_bridge_sessions_started_total 1",
           "ostrel_bridge_connection_attempts_total{outcome=\"dial_failure\"} 1",
           "ostrel_bridge_connection_attempts_total{outcome=\"success\"} 1",
           "ostrel_bridge_keepalive_failures_total 1",
           "ostrel_bridge_open_listeners 1",
           "ostrel_bridge_forwarded_connections_accepted_total{relay_address=\"127.0.0.1:5432\"} 1",
           "ostrel_bridge_forwarded_connections_active{relay_address=\"127.0.0.1:5432\"} 1",
           "ostrel_bridge_forwarded_bytes_total{relay_address=\"127.0.0.1:5432\",direction=\"to_data_source\"} 300",
           "ostrel_bridge_forwarded_bytes_total{relay_address=\"127.0.0.1:5432\",direction=\"from_data_source\"} 7",
       }) {
    EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
  }

  // Bytes show while the connection carries them, and stay after its close.
  bytes.toDataSource += 100;
  // 300 + 100 = 400, read while the connection is still open.
  EXPECT_TRUE(has_line(m.exposition(), "ostrel_bridge_forwarded_bytes_total{relay_address=\"127.0.0.1:5432\",direction=\"to_data_source\"} 400"));
  // Closing moves the tally's bytes into the address's closed total. Clearing the tally right
  // afterwards shows that later readings no longer depend on it: they still give 400 and 7.
  forward->connectionClosed(bytes);
  bytes = ForwardedBytes{};

  // The session ends and the listener with it; the address's counts stay.
  forward->removed();
  m.sessionEnded();
  text = m.exposition();
  EXPECT_TRUE(has_line(text, "ostrel_bridge_forwarded_connections_active{relay_address=\"127.0.0.1:5432\"} 0"));
  EXPECT_TRUE(has_line(text, "ostrel_bridge_forwarded_bytes_total{relay_address=\"127.0.0.1:5432\",direction=\"to_data_source\"} 400"));
  EXPECT_TRUE(has_line(text, "ostrel_bridge_forwarded_bytes_total{relay_address=\"127.0.0.1:5432\",direction=\"from_data_source\"} 7"));
  EXPECT_TRUE(has_line(text, "ostrel_bridge_session_up 0"));
  // The start time goes back to zero with the session, so it never describes a session that is
  // over.
  EXPECT_TRUE(has_line(text, "ostrel_bridge_session_start_time_seconds 0"));
  EXPECT_TRUE(has_line(text, "ostrel_bridge_open_listeners 0"));
  EXPECT_TRUE(has_line(text, "ostrel_bridge_forwarded_connections_accepted_total{relay_address=\"127.0.0.1:5432\"} 1"));
  EXPECT_EQ(m.notReadyReason(), "no session: the session ended, reconnecting");
}

TEST(AgentMetrics, RelayAddressSeriesAreBounded) {
  AgentMetrics m(kBuild);
  std::vector<std::shared_ptr<ForwardEvents>> open;
  // Fills the limit exactly, with ports 0 to 999. Each forward counts as a listener, which keeps
  // its series in use, and the handles are kept so that one of them can be removed later.
  for (std::size_t i = 0; i < kMaxRelayAddressSeries; ++i) open.push_back(m.forwardAdded("10.0.0.1:" + std::to_string(i)));
  // Every series is in use: a new address goes to the overflow series.
  auto extra = m.forwardAdded("10.0.0.2:1");
  extra->connectionAccepted();
  std::string text = m.exposition();
  EXPECT_TRUE(has_line(text, "ostrel_bridge_forwarded_connections_accepted_total{relay_address=\"overflow\"} 1"));
  // The address itself must appear nowhere, not even beside the overflow label.
  EXPECT_FALSE(text.find("10.0.0.2:1") != std::string::npos);
  // A closed listener's series makes room for the next new address.
  open[7]->removed();
  // The returned handle is dropped at once, yet the listener count below includes it: a listener
  // ends through removed(), not when its handle goes away.
  m.forwardAdded("10.0.0.3:1");
  text = m.exposition();
  EXPECT_TRUE(text.find("relay_address=\"10.0.0.3:1\"") != std::string::npos);
  EXPECT_TRUE(text.find("relay_address=\"10.0.0.1:7\"") == std::string::npos);
  // 1000 forwards plus the overflow one make 1001; the removal takes one away and the new address
  // adds one, giving 1001 again. Listeners on the overflow series are counted as well.
  EXPECT_TRUE(has_line(text, "ostrel_bridge_open_listeners 1001"));
}

TEST(AgentMetrics, RelayAddressSeriesAreBoundedInBytes) {
  // The server names relay addresses; an address line can be about 255 KiB.
  AgentMetrics m(kBuild);
  constexpr std::size_t kAddresses = 20;
  std::vector<std::shared_ptr<ForwardEvents>> open;
  for (std::size_t i = 0; i < kAddresses; ++i) {
    // Each address has 261120 filler bytes and differs from the others only in the number at its
    // front, so the labels stay distinct when their tails are cut.
    open.push_back(m.forwardAdded(std::to_string(i) + std::string(255 * 1024, 'h') + ":5432"));
  }
  const std::string text = m.exposition();
  // Five samples per address, each far below a kilobyte.
  EXPECT_LT(text.size(), 16 * 1024 + kAddresses * 5 * 256) << text.size();
  // The first and the last address both keep a series of their own, recognisable by its front
  // part; shortening must not merge them or push them into overflow.
  EXPECT_NE(text.find("relay_address=\"0hhhh"), std::string::npos);
  EXPECT_NE(text.find("relay_address=\"19hhhh"), std::string::npos);
}

TEST(MetricsEndpoint, PathsAndReadiness) {
  AgentMetrics m(kBuild);
  struct Case {
    std::string path;
    int status;
    std::string body;  // empty: not checked
  };
  // Captures the figures by reference, so the same paths can be asked again after the session
  // state has changed.
  auto check = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      auto r = metricsRoute(m, c.path);
      EXPECT_EQ(r.status, c.status);
      if (!c.body.empty()) {
        EXPECT_EQ(r.body, c.body);
      }
    }
  };
  // Paths are compared exactly, so a trailing slash is enough for a 404. The process is live
  // before it is ready: /livez already answers 200 while /readyz gives the reason.
  check({{"/livez", 200, "ok\n"},
         {"/readyz", 503, "no session: not connected yet\n"},
         {"/metrics", 200, ""},
         {"/metrics/", 404, ""},
         {"/", 404, ""}});
  EXPECT_EQ(metricsRoute(m, "/metrics").content_type, "text/plain; version=0.0.4; charset=utf-8");
  // Only /readyz changes its answer with the session; /livez gives 200 in both states.
  m.sessionStarted();
  check({{"/readyz", 200, "ok\n"}, {"/livez", 200, "ok\n"}});
}

}  // namespace
}  // namespace ostrel::bridge
