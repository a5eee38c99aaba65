// The random source behind padding, KEXINIT cookies and ephemeral keys. The
// system source is OpenSSL's; a seeded one makes tests and fuzz runs repeat.
#pragma once

#include <cstdint>
#include <span>

namespace ostrel::ssh {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // False only when the source failed; the buffer must then not be used.
  virtual bool fill(std::span<std::uint8_t> out) = 0;
};

// RAND_bytes.
RandomSource& system_random();

// A deterministic stream from a seed (never for real connections).
class SeededRandom : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  bool fill(std::span<std::uint8_t> out) override;

 private:
  std::uint64_t state_;
};

}  // namespace ostrel::ssh
