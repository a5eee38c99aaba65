// The client core set up exactly alike for capturing a server's byte stream
// and for replaying it in the handshake fuzz target: the same seeded random
// source gives the same cookie, ephemeral key and padding, so a captured
// stream verifies again and the replay reaches past the key exchange.
#pragma once

#include <memory>

#include "ssh/transport/core/transport_core.h"

namespace ostrel::ssh::testing {

inline constexpr std::uint64_t kReplaySeed = 20260720;

inline std::unique_ptr<TransportCore> replay_core(RandomSource& random) {
  CoreSettings s;
  s.identification = "SSH-2.0-ostrel-replay";
  s.user = "token";
  s.password = "secret";
  s.algorithms = algorithm_preferences(AlgorithmSettings{}).first;
  s.check_host_key = [](const PublicKey&) { return Error(); };
  return std::make_unique<TransportCore>(std::move(s), random);
}

}  // namespace ostrel::ssh::testing
