// The agent's live figures for monitoring: the link and its sessions, the
// connection attempts by outcome, and per relay address the forwarded
// connections and the bytes they carry. Everything is updated on the agent's
// one event-loop thread and read there by the metrics endpoint, so nothing
// here needs a lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "metrics/bounded_series.h"
#include "ssh/transport/client_config.h"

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

// One relay address's counters. A listener's handler holds them for as long
// as the listener is open and hands them to each of its connections.
struct RelayAddressCounters {
  std::uint64_t accepted = 0;
  std::uint64_t dataSourceDialFailures = 0;
  std::uint64_t bytesToDataSource = 0;
  std::uint64_t bytesFromDataSource = 0;
  std::int64_t active = 0;
  std::int64_t listeners = 0;

  bool in_use() const { return active > 0 || listeners > 0; }
};

class AgentMetrics {
 public:
  // Seconds since the Unix epoch; the system clock unless a test sets one.
  using WallClock = std::function<double()>;
  explicit AgentMetrics(WallClock now = {});

  // The connect loop and the session monitor.
  ssh::HostKeyCallback watchHostKeyCheck(ssh::HostKeyCallback check);
  void connectFailed(const Error& err);
  void sessionRefused();
  void sessionStarted();
  void sessionEnded();
  void keepaliveFailed();

  // The forwarding manager: a listener's handler, from start to end.
  std::shared_ptr<RelayAddressCounters> listenerOpened(std::string_view relayAddress);
  void listenerClosed(RelayAddressCounters& counters);

  // The Prometheus text exposition of every figure, process metrics included.
  std::string exposition() const;
  bool sessionUp() const { return sessionUp_; }
  // Why no session is up, in one line; empty while one is.
  std::string notReadyReason() const;

 private:
  void count(ConnectOutcome outcome);

  WallClock now_;
  bool sessionUp_ = false;
  double sessionStartTime_ = 0;
  std::uint64_t sessionsStarted_ = 0;
  std::array<std::uint64_t, kConnectOutcomes> attempts_{};
  bool anyAttempt_ = false;
  ConnectOutcome lastOutcome_ = ConnectOutcome::Success;
  bool hostKeyRejected_ = false;
  std::uint64_t keepaliveFailures_ = 0;
  std::int64_t openListeners_ = 0;
  metrics::BoundedSeries<RelayAddressCounters> relayAddresses_{kMaxRelayAddressSeries,
                                                               std::string(kOverflowRelayAddress)};
};

}  // namespace ostrel::bridge
