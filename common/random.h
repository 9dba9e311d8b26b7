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

// A uniform integer in [0, n), without modulo bias: the low bit_width(n - 1) bits of a draw of
// whole bytes (little-endian), drawn again while not below n; n = 1 draws nothing. Which bytes a
// draw takes is part of the contract, so a scripted or seeded source reproduces a draw.
// REQUIRES: n > 0.
std::uint64_t random_below(RandomSource& source, std::uint64_t n);

// Puts `items` in a uniformly random order: Fisher-Yates from the end, for i = size-1 down to 1,
// swap i with a uniform j in [0, i]. Lists of 0 and 1 entries draw nothing.
template <typename T>
void shuffle(std::span<T> items, RandomSource& source) {
  for (std::size_t i = items.size(); i-- > 1;) std::swap(items[i], items[random_below(source, i + 1)]);
}

}  // namespace common
