// The client core set up exactly alike for capturing a server's byte stream
// and for replaying it in the fuzz targets: the same seeded random source
// gives the same cookie, ephemeral key and padding, so a captured stream
// verifies again and the replay reaches past the key exchange.
#pragma once

#include <memory>
#include <span>

#include "ssh/transport/core/transport_core.h"

namespace ostrel::ssh::testing {

inline constexpr std::uint64_t kReplaySeed = 20260720;

inline std::unique_ptr<TransportCore> replay_core(RandomSource& random, TransportDeadlines deadlines = {}) {
  CoreSettings s;
  s.identification = "SSH-2.0-ostrel-replay";
  s.user = "token";
  s.password = "secret";
  // Made once: a fuzz target makes a core per input.
  static const AlgorithmPreferences preferences = algorithm_preferences(AlgorithmSettings{}).first;
  s.algorithms = preferences;
  s.check_host_key = [](const PublicKey&) { return Error(); };
  s.deadlines = deadlines;
  return std::make_unique<TransportCore>(std::move(s), random);
}

// Hands one chunk of the server's bytes to the core as the connection does:
// what one call left for later is taken once the output has drained, and
// every message is taken. The core's error, if it failed.
inline Error deliver(TransportCore& core, std::span<const std::uint8_t> bytes) {
  Error err = core.receive(bytes);
  while (!err && core.input_waiting()) {
    (void)core.take_output();
    err = core.receive({});
  }
  if (err) return err;
  (void)core.take_output();
  while (core.next_message()) {
  }
  return {};
}

}  // namespace ostrel::ssh::testing
