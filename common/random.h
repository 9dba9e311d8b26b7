#pragma once
// The source of randomness, behind an interface so tests can make randomized code deterministic.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace common {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` completely. Never fails: a source that cannot deliver ends the process.
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's generator (getrandom). Aborts the process if the kernel refuses,
// since continuing without randomness would silently produce weak keys.
RandomSource& os_random();

// A uniform integer in [0, n), by rejection of the draws that would bias it. REQUIRES: n > 0.
std::uint64_t random_below(RandomSource& source, std::uint64_t n);

// Puts `items` in a uniformly random order (Fisher-Yates, drawing from the back).
template <typename T>
void shuffle(std::span<T> items, RandomSource& source) {
  for (std::size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[random_below(source, i)]);
}

}  // namespace common
