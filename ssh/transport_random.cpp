#include "ssh/transport_random.h"

#include <limits>

#include <openssl/rand.h>

namespace ostrel::ssh {

namespace {

class SystemRandom : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) override {
    // RAND_bytes takes an int length; our requests are a few hundred bytes.
    if (out.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    return out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
  }
};

}  // namespace

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

bool SeededRandom::fill(std::span<std::uint8_t> out) {
  // splitmix64: good enough spread for test keys and padding, and reproducible.
  for (auto& b : out) {
    state_ += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    b = static_cast<std::uint8_t>(z ^ (z >> 31));
  }
  return true;
}

}  // namespace ostrel::ssh
