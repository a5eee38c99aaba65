// The whole server side of a connection, as bytes, fed to the client core in
// chunks: identification, key exchange, strict-kex rules, login and beyond.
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
    ostrel::Error err = core->receive(std::span(data + offset, n));
    // What one call left for later, taken as the connection does once its
    // output has drained.
    while (!err && core->input_waiting()) {
      (void)core->take_output();
      err = core->receive({});
    }
    if (err) break;
    (void)core->take_output();
    while (core->next_message()) {
    }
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
