// The client core under moved time. A server stream arrives in uneven chunks
// while a script moves the clock and plays the driver's part between them:
// reading stops and resumes for the output, output waits and moves, the
// timed rekey is switched on, our own messages and rekeys. The core is woken
// whenever its next deadline has come, as the driver's one timer wakes it,
// and sometimes late.
//
// Input: a byte n, n script bytes, then the server's bytes. A script byte
// moves the clock by its high five bits times four seconds (up to 124 s, past
// every default deadline) and picks the driver's action with its low three.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ssh/transport/core/tests/replay.h"

namespace {

using namespace std::chrono_literals;
using ostrel::ssh::TimePoint;
using ostrel::ssh::TransportCore;

constexpr auto kClockStep = 4s;
constexpr auto kHandshakeLimit = 30s;
constexpr auto kRekeyInterval = 30s;

void act(TransportCore& core, std::uint8_t action, TimePoint now) {
  switch (action) {
    case 1:
      core.drain_wait_began(now);
      break;
    case 2:
      core.drain_wait_ended();
      break;
    case 3:
      core.output_moved(now);
      break;
    case 4:
      core.output_idle();
      break;
    case 5:
      core.rekey_every(kRekeyInterval);
      break;
    case 6: {
      const std::uint8_t request[] = {80, 0, 0, 0, 1, 'x', 1};
      (void)core.send(request);
      break;
    }
    case 7:
      (void)core.rekey();
      break;
    default:
      break;
  }
  (void)core.take_output();
}

// What the driver's timer does once the core's next deadline has come.
// False once the connection has ended.
bool wake(TransportCore& core, TimePoint now) {
  const auto next = core.next_deadline();
  if (!next || *next > now) return true;
  if (core.on_timer(now)) {
    // An ended connection waits for nothing.
    if (core.next_deadline()) __builtin_trap();
    return false;
  }
  (void)core.take_output();
  // What was due has run: nothing is due any more at the same time.
  if (const auto after = core.next_deadline(); after && *after <= now) __builtin_trap();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t script_size = std::min<std::size_t>(data[0], size - 1);
  const std::span<const std::uint8_t> script(data + 1, script_size);
  const std::span<const std::uint8_t> stream(data + 1 + script_size, size - 1 - script_size);

  ostrel::ssh::SeededRandom random(ostrel::ssh::testing::kReplaySeed);
  auto core = ostrel::ssh::testing::replay_core(random);
  TimePoint now{};
  core->limit_handshake(now + kHandshakeLimit);
  core->advance(now);
  if (core->start()) __builtin_trap();
  (void)core->take_output();

  std::size_t offset = 0, chunk = 1, turn = 0;
  while (offset < stream.size() || turn < script.size()) {
    if (offset < stream.size()) {
      const std::size_t n = std::min(chunk, stream.size() - offset);
      core->advance(now);
      if (ostrel::ssh::testing::deliver(*core, stream.subspan(offset, n))) return 0;
      offset += n;
      chunk = chunk * 3 + 1;
    }
    if (turn < script.size()) {
      const std::uint8_t step = script[turn++];
      now += (step >> 3) * kClockStep;
      core->advance(now);
      act(*core, step & 7, now);
      if (core->failure()) return 0;
    }
    if (!wake(*core, now)) return 0;
  }
  return 0;
}
