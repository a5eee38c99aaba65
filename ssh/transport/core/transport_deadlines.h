// The transport's waits on the server and its rekey by time, as points on
// the driver's clock (ssh/wire/clock.h): no timers here. The core marks what
// it sees (a key exchange begins or ends, the login completes); the driver
// marks what only it sees (output waits for the socket or moves, reading
// stops until the output drains) and sets its one timer to next(). Once
// that time has come, due() names what ran out.
#pragma once

#include <chrono>
#include <optional>

#include "base/error.h"
#include "ssh/wire/clock.h"

namespace ostrel::ssh {

// How long the connection waits on the server before it fails.
struct TransportDeadlines {
  // A key exchange, first or later, ours or the server's, completes within this.
  static constexpr std::chrono::seconds kKeyExchange{60};
  // Output that stopped our reading drains within this, and output waiting
  // for the socket moves within it.
  static constexpr std::chrono::seconds kDrain{60};

  std::chrono::milliseconds key_exchange = kKeyExchange;
  std::chrono::milliseconds drain = kDrain;
};

class DeadlineSchedule {
 public:
  enum class Due {
    Nothing,
    Handshake,    // the login did not complete in time
    KeyExchange,  // a key exchange did not complete in time
    Drain,        // output did not drain, or did not move, in time
    Rekey,        // time for the next key exchange (not a failure)
  };

  explicit DeadlineSchedule(TransportDeadlines limits) : limits_(limits) {}

  void limit_handshake(TimePoint deadline) { handshake_ = deadline; }
  void handshake_done() { handshake_.reset(); }

  void key_exchange_began(TimePoint now) { key_exchange_began_ = now; }
  void key_exchange_ended(TimePoint now) {
    key_exchange_began_.reset();
    last_key_exchange_ = now;
  }
  // From now on a key exchange starts `interval` after the last one ended.
  void rekey_every(std::chrono::milliseconds interval) { rekey_interval_ = interval; }

  // Reading stopped until our output drains; a wait already running keeps its start.
  void drain_wait_began(TimePoint now) {
    if (!drain_wait_began_) drain_wait_began_ = now;
  }
  void drain_wait_ended() { drain_wait_began_.reset(); }

  // Output has begun to wait for the socket, or bytes of it left.
  void output_moved(TimePoint now) { output_progress_ = now; }
  // No output waits for the socket.
  void output_idle() { output_progress_.reset(); }

  // The earliest time anything falls due.
  std::optional<TimePoint> next() const;
  // What is due at `now`: the failure whose deadline passed first, else a
  // rekey whose time has come, else Nothing.
  Due due(TimePoint now) const;
  // The failure a deadline that ran out ends the connection with.
  Error error(Due due) const;

 private:
  std::optional<TimePoint> key_exchange_deadline() const;
  std::optional<TimePoint> drain_deadline() const;
  std::optional<TimePoint> rekey_time() const;

  TransportDeadlines limits_;
  std::optional<TimePoint> handshake_;
  std::optional<TimePoint> key_exchange_began_;
  std::optional<TimePoint> last_key_exchange_;
  std::optional<std::chrono::milliseconds> rekey_interval_;
  std::optional<TimePoint> drain_wait_began_;
  std::optional<TimePoint> output_progress_;
};

}  // namespace ostrel::ssh
