#include "ssh/transport/core/random.h"

#include <pthread.h>

#include <array>
#include <cstring>
#include <limits>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace ostrel::ssh {

namespace {

// RAND_bytes checks for a fork on every call, which costs a system call, and
// every packet we send draws a few bytes of padding. So bytes are drawn a
// block at a time into a per-thread pool and each is handed out once; a
// forked child drops the pool it inherited.
class SystemRandom : public RandomSource {
 public:
  static constexpr std::size_t kPoolSize = 4096;

  // Made once per process (system_random()), so the handler is registered once.
  SystemRandom() { pthread_atfork(nullptr, nullptr, [] { this_thread_pool().left = 0; }); }

  bool fill(std::span<std::uint8_t> out) override {
    if (out.size() > kPoolSize) return draw(out);
    Pool& pool = this_thread_pool();
    if (pool.left < out.size()) {
      if (!draw(pool.bytes)) return false;
      pool.left = kPoolSize;
    }
    const std::size_t from = kPoolSize - pool.left;
    std::memcpy(out.data(), pool.bytes.data() + from, out.size());
    OPENSSL_cleanse(pool.bytes.data() + from, out.size());
    pool.left -= out.size();
    return true;
  }

 private:
  struct Pool {
    std::array<std::uint8_t, kPoolSize> bytes{};
    std::size_t left = 0;
  };

  static Pool& this_thread_pool() {
    thread_local Pool pool;
    return pool;
  }

  static bool draw(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int length.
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
