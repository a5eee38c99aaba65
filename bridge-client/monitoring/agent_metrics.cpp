/*
 * Turns the agent's events into figures and renders them on request as metrics text or as a reason
 * for not being ready. Link and session events update counters in AgentMetrics itself, while each
 * forward gets a ForwardCounters that writes to the counters of its relay address. Bytes of open
 * connections are read through pointers to the proxy's live tallies and move into a closed total
 * when the connection ends. Nothing here locks, so events and readers must share one thread.
 */
#include "bridge-client/monitoring/agent_metrics.h"

#include <chrono>

#include "metrics/exposition.h"
#include "metrics/process_stats.h"

namespace ostrel::bridge {

namespace {

double systemNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Sets which outcomes exposition() writes and in what order; an outcome left out would be counted
// but not shown.
constexpr std::array<ConnectOutcome, kConnectOutcomes> kOutcomes = {
    ConnectOutcome::DialFailure,   ConnectOutcome::HandshakeFailure, ConnectOutcome::HostKeyRejected,
    ConnectOutcome::LoginRefused,  ConnectOutcome::SessionRefused,   ConnectOutcome::Success,
};

// A forward's figures go to its relay address's series.
class ForwardCounters : public ForwardEvents {
 public:
  // A count rather than a flag, because a newer listener on the same address can start before the
  // older one reports its removal.
  explicit ForwardCounters(std::shared_ptr<RelayAddressCounters> counters) : counters_(std::move(counters)) {
    ++counters_->listeners;
  }

  void connectionAccepted() override { ++counters_->accepted; }
  void dataSourceUnreachable(const Error&) override { ++counters_->dataSourceDialFailures; }
  // Keeps the address of the live tally, which the event's contract holds valid until
  // connectionClosed with the same object.
  void connectionOpened(const ForwardedBytes& bytes) override { counters_->open.insert(&bytes); }
  void connectionClosed(const ForwardedBytes& bytes) override {
    // The pointer must go as the final bytes join the closed total. Left in, it would be counted
    // twice by bytes() and then point to a tally that no longer exists.
    counters_->open.erase(&bytes);
    counters_->closed.toDataSource += bytes.toDataSource;
    counters_->closed.fromDataSource += bytes.fromDataSource;
  }
  void removed() override { --counters_->listeners; }

 private:
  // Shared ownership, since a connection may close after its forward was removed and still has to
  // add its bytes.
  std::shared_ptr<RelayAddressCounters> counters_;
};

}  // namespace

// These texts serve both as metric label values and in notReadyReason(), so changing one changes
// both outputs.
std::string_view outcomeLabel(ConnectOutcome outcome) {
  switch (outcome) {
    case ConnectOutcome::DialFailure: return "dial_failure";
    case ConnectOutcome::HandshakeFailure: return "handshake_failure";
    case ConnectOutcome::HostKeyRejected: return "host_key_rejected";
    case ConnectOutcome::LoginRefused: return "login_refused";
    case ConnectOutcome::SessionRefused: return "session_refused";
    case ConnectOutcome::Success: return "success";
  }
  // Reached only by a value outside the enumerators; with no default in the switch, compilers can
  // warn about a missing case.
  return "unknown";
}

ConnectOutcome classifyDialFailure(const Error& err, bool hostKeyRejected) {
  // Comes first because the error alone does not tell a rejected host key from another handshake
  // failure.
  if (hostKeyRejected) return ConnectOutcome::HostKeyRejected;
  // The network library marks a relay it could not reach, the SSH layer a
  // login the relay turned down; anything else failed in the handshake.
  switch (err.cause()) {
    case Error::Cause::Unreachable: return ConnectOutcome::DialFailure;
    case Error::Cause::Denied: return ConnectOutcome::LoginRefused;
    case Error::Cause::Unspecified: break;
  }
  return ConnectOutcome::HandshakeFailure;
}

// With 100 bytes closed and one open connection at 30, the sum is 130. It is still 130 once that
// connection closes, so the exported counter never falls at a close.
ForwardedBytes RelayAddressCounters::bytes() const {
  ForwardedBytes sum = closed;
  for (const ForwardedBytes* flowing : open) {
    sum.toDataSource += flowing->toDataSource;
    sum.fromDataSource += flowing->fromDataSource;
  }
  return sum;
}

// An empty clock is replaced by the system clock, so now_ can be called unchecked later.
AgentMetrics::AgentMetrics(BuildInfo build, WallClock now)
    : build_(std::move(build)), now_(now ? std::move(now) : WallClock(systemNow)) {}

// Only remembered here: the attempt is counted when connectFailed follows, otherwise one rejection
// would count as two attempts.
void AgentMetrics::hostKeyRejected(std::string_view) { hostKeyRejected_ = true; }

void AgentMetrics::count(ConnectOutcome outcome) {
  // The enumerator's value is the index, so the values must stay within the size of attempts_.
  ++attempts_[static_cast<std::size_t>(outcome)];
  anyAttempt_ = true;
  lastOutcome_ = outcome;
}

void AgentMetrics::connectFailed(std::string_view, const Error& err) {
  count(classifyDialFailure(err, hostKeyRejected_));
  // Cleared once used, or the next failure would be blamed on the host key as well.
  hostKeyRejected_ = false;
}

// An attempt is counted once its outcome is known, so a link that comes up counts nothing until
// its session is refused or started.
void AgentMetrics::sessionRefused(double) { count(ConnectOutcome::SessionRefused); }

void AgentMetrics::sessionStarted() {
  count(ConnectOutcome::Success);
  ++sessionsStarted_;
  sessionUp_ = true;
  sessionStartTime_ = now_();
}

// lastOutcome_ stays at Success, by which notReadyReason() tells an ended session from a failed
// attempt.
void AgentMetrics::sessionEnded() {
  sessionUp_ = false;
  sessionStartTime_ = 0;
}

void AgentMetrics::keepaliveFailed() { ++keepaliveFailures_; }

std::shared_ptr<ForwardEvents> AgentMetrics::forwardAdded(std::string_view relayAddress) {
  return std::make_shared<ForwardCounters>(relayAddresses_.get(relayAddress));
}

// An empty string means ready. The order matters: lastOutcome_ says nothing until anyAttempt_ is
// set.
std::string AgentMetrics::notReadyReason() const {
  if (sessionUp_) return {};
  if (!anyAttempt_) return "no session: not connected yet";
  if (lastOutcome_ == ConnectOutcome::Success) return "no session: the session ended, reconnecting";
  return "no session: last connection attempt failed: " + std::string(outcomeLabel(lastOutcome_));
}

// Each family is announced once before its samples, which is why the relay addresses are walked
// anew for every family instead of once for all.
std::string AgentMetrics::exposition() const {
  using metrics::Label;
  metrics::TextWriter w;
  w.family("ostrel_bridge_build_info", "gauge", "Version and source revision of this agent; always 1.");
  w.sample("ostrel_bridge_build_info", {{"version", build_.version}, {"commit", build_.commit}}, std::uint64_t{1});

  w.family("ostrel_bridge_session_up", "gauge", "1 while a session with a relay server is up, else 0.");
  w.sample("ostrel_bridge_session_up", {}, std::uint64_t{sessionUp_ ? 1u : 0u});
  w.family("ostrel_bridge_session_start_time_seconds", "gauge",
           "Start of the current session in seconds since the Unix epoch; 0 while no session is up.");
  w.sample("ostrel_bridge_session_start_time_seconds", {}, sessionStartTime_);
  w.family("ostrel_bridge_sessions_started_total", "counter", "Sessions opened with a relay server.");
  w.sample("ostrel_bridge_sessions_started_total", {}, sessionsStarted_);
  w.family("ostrel_bridge_connection_attempts_total", "counter",
           "Attempts to connect to a relay server and open a session, by outcome.");
  // Writes outcomes that are still zero too, so each series exists from the first scrape and a
  // first failure shows up as an increase.
  for (auto outcome : kOutcomes) {
    w.sample("ostrel_bridge_connection_attempts_total", {{"outcome", outcomeLabel(outcome)}},
             attempts_[static_cast<std::size_t>(outcome)]);
  }
  w.family("ostrel_bridge_keepalive_failures_total", "counter", "Keepalive requests that could not be sent.");
  w.sample("ostrel_bridge_keepalive_failures_total", {}, keepaliveFailures_);

  // Every open listener holds its address's series, so the series hold them all.
  std::int64_t openListeners = 0;
  relayAddresses_.for_each([&](std::string_view, const RelayAddressCounters& c) { openListeners += c.listeners; });
  w.family("ostrel_bridge_open_listeners", "gauge", "Relay addresses the agent is listening on.");
  w.sample("ostrel_bridge_open_listeners", {}, openListeners);

  w.family("ostrel_bridge_forwarded_connections_accepted_total", "counter",
           "Forwarded connections accepted, by relay address.");
  relayAddresses_.for_each([&](std::string_view address, const RelayAddressCounters& c) {
    w.sample("ostrel_bridge_forwarded_connections_accepted_total", {{"relay_address", address}}, c.accepted);
  });
  w.family("ostrel_bridge_forwarded_connections_active", "gauge",
           "Forwarded connections being proxied now, by relay address.");
  relayAddresses_.for_each([&](std::string_view address, const RelayAddressCounters& c) {
    w.sample("ostrel_bridge_forwarded_connections_active", {{"relay_address", address}},
             static_cast<std::int64_t>(c.open.size()));
  });
  w.family("ostrel_bridge_data_source_dial_failures_total", "counter",
           "Forwarded connections dropped because the data source could not be reached, by relay address.");
  relayAddresses_.for_each([&](std::string_view address, const RelayAddressCounters& c) {
    w.sample("ostrel_bridge_data_source_dial_failures_total", {{"relay_address", address}}, c.dataSourceDialFailures);
  });
  w.family("ostrel_bridge_forwarded_bytes_total", "counter",
           "Bytes proxied through forwarded connections, by relay address and direction, counted as they flow.");
  relayAddresses_.for_each([&](std::string_view address, const RelayAddressCounters& c) {
    // Summed once so that both directions come from the same reading.
    const ForwardedBytes bytes = c.bytes();
    w.sample("ostrel_bridge_forwarded_bytes_total", {{"relay_address", address}, {"direction", "to_data_source"}},
             bytes.toDataSource);
    w.sample("ostrel_bridge_forwarded_bytes_total", {{"relay_address", address}, {"direction", "from_data_source"}},
             bytes.fromDataSource);
  });

  // The process figures are left out altogether when they cannot be read, rather than reported as
  // zero.
  if (const auto process = metrics::read_process_stats()) {
    w.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    w.sample("process_cpu_seconds_total", {}, process->cpu_seconds);
    w.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    w.sample("process_resident_memory_bytes", {}, process->resident_bytes);
    w.family("process_open_fds", "gauge", "Number of open file descriptors.");
    w.sample("process_open_fds", {}, process->open_fds);
    w.family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    w.sample("process_start_time_seconds", {}, process->start_time_seconds);
  }
  return w.take();
}

}  // namespace ostrel::bridge
