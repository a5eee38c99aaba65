// The KEXINIT parser and the negotiation against our default lists.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ssh/transport/core/kex_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [server, err] = ostrel::ssh::parse_kexinit(std::span(data, size));
  if (err) return 0;
  static const auto prefs = ostrel::ssh::algorithm_preferences(ostrel::ssh::AlgorithmSettings{}).first;
  const auto client = ostrel::ssh::client_kexinit(prefs, true);
  auto [algorithms, nerr] = ostrel::ssh::negotiate(client, server);
  // Whatever the server lists, only a real algorithm of ours may be chosen.
  if (!nerr && !ostrel::ssh::offers(prefs.kex, algorithms.kex)) __builtin_trap();
  (void)ostrel::ssh::guess_matches(client, server);
  (void)ostrel::ssh::encode_kexinit(server);
  return 0;
}
