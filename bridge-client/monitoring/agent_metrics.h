// The agent's live figures for monitoring, kept from its events: the link and
// its sessions, the connection attempts by outcome, and per relay address the
// forwarded connections and the bytes they carry. Everything is updated on
// the agent's one event-loop thread and read there by the metrics endpoint,
// so nothing here needs a lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.h"
#include "bridge-client/events/agent_events.h"
#include "metrics/bounded_series.h"

namespace ostrel::bridge {

// Relay addresses are named by the server; beyond this many series, idle ones
// make room and, when none is idle, new addresses share one overflow series.
inline constexpr std::size_t kMaxRelayAddressSeries = 1000;
inline constexpr std::string_view kOverflowRelayAddress = "overflow";

enum class ConnectOutcome : std::uint8_t {
  DialFailure,
  HandshakeFailure,
  HostKeyRejected,
  LoginRefused,
  SessionRefused,
  Success,
};
inline constexpr std::size_t kConnectOutcomes = 6;
std::string_view outcomeLabel(ConnectOutcome outcome);

// What a failed dial of the SSH layer came to. `hostKeyRejected` says whether
// our own host key check refused the server during that dial.
ConnectOutcome classifyDialFailure(const Error& err, bool hostKeyRejected);

// One relay address's counters, shared by every forward to it (and by the
// forwards of every address that went to the overflow series).
struct RelayAddressCounters {
  std::uint64_t accepted = 0;
  std::uint64_t dataSourceDialFailures = 0;
  // The bytes of connections that have closed; those of open ones are read
  // from their own tallies.
  ForwardedBytes closed;
  std::unordered_set<const ForwardedBytes*> open;
  std::int64_t listeners = 0;

  bool in_use() const { return !open.empty() || listeners > 0; }
  ForwardedBytes bytes() const;
};

// The release the figures come from, for ostrel_bridge_build_info.
struct BuildInfo {
  std::string version;
  std::string commit;
};

// An observer of the agent that keeps its figures.
class AgentMetrics : public AgentEvents {
 public:
  // Seconds since the Unix epoch; the system clock unless a test sets one.
  using WallClock = std::function<double()>;
  explicit AgentMetrics(BuildInfo build, WallClock now = {});

  void hostKeyRejected(std::string_view server) override;
  void connectFailed(std::string_view server, const Error& err) override;
  void sessionRefused(double pauseSeconds) override;
  void sessionStarted() override;
  void sessionEnded() override;
  void keepaliveFailed() override;
  std::shared_ptr<ForwardEvents> forwardAdded(std::string_view relayAddress) override;

  // The Prometheus text exposition of every figure, process metrics included.
  std::string exposition() const;
  bool sessionUp() const { return sessionUp_; }
  // Why no session is up, in one line; empty while one is.
  std::string notReadyReason() const;

 private:
  void count(ConnectOutcome outcome);

  BuildInfo build_;
  WallClock now_;
  bool sessionUp_ = false;
  double sessionStartTime_ = 0;
  std::uint64_t sessionsStarted_ = 0;
  std::array<std::uint64_t, kConnectOutcomes> attempts_{};
  bool anyAttempt_ = false;
  ConnectOutcome lastOutcome_ = ConnectOutcome::Success;
  // Set by the host key check of the dial under way, read by its failure.
  bool hostKeyRejected_ = false;
  std::uint64_t keepaliveFailures_ = 0;
  metrics::BoundedSeries<RelayAddressCounters> relayAddresses_{kMaxRelayAddressSeries,
                                                               std::string(kOverflowRelayAddress)};
};

}  // namespace ostrel::bridge
