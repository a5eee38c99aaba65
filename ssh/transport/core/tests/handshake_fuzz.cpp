// The whole server side of a connection, as bytes, fed to the client core in
// chunks: identification, key exchange, strict-kex rules, login and beyond.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ssh/transport/core/tests/replay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel::ssh::SeededRandom random(ostrel::ssh::testing::kReplaySeed);
  auto core = ostrel::ssh::testing::replay_core(random);
  if (core->start()) __builtin_trap();
  // Uneven chunks, as a network delivers them.
  std::size_t offset = 0, chunk = 1;
  while (offset < size) {
    const std::size_t n = std::min(chunk, size - offset);
    if (ostrel::ssh::testing::deliver(*core, std::span(data + offset, n))) break;
    offset += n;
    chunk = chunk * 3 + 1;
  }
  if (core->authenticated()) {
    const std::uint8_t request[] = {80, 0, 0, 0, 1, 'x', 1};
    (void)core->send(request);
    (void)core->rekey();
  }
  return 0;
}
