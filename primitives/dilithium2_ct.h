#pragma once
// Constant-time building blocks for the Dilithium2 code: masks made without branches and a byte
// comparison whose running time depends only on the length. Callers combine masks
// and never branch on a secret; the optimisation barrier keeps the compiler from turning a mask
// back into a branch.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace primitives::dilithium2::detail {

// Hides `x` from the optimiser so that mask arithmetic stays arithmetic.
inline std::uint32_t value_barrier(std::uint32_t x) {
  __asm__("" : "+r"(x));
  return x;
}

// All ones when a == b, else zero.
inline std::uint32_t ct_equal_mask(std::uint32_t a, std::uint32_t b) {
  std::uint32_t x = value_barrier(a ^ b);
  return ((x | (0u - x)) >> 31) - 1u;
}

// All ones when x < 0, else zero (arithmetic shift of the sign bit).
inline std::uint32_t ct_negative_mask(std::int32_t x) { return value_barrier(std::uint32_t(x >> 31)); }

// True when both spans hold the same bytes. REQUIRES: a.size() == b.size(); the time depends on
// the length only.
inline bool ct_bytes_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::uint32_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= std::uint32_t(a[i] ^ b[i]);
  return ct_equal_mask(diff, 0) != 0;
}

// The object representation of a trivially copyable value, for ct_bytes_equal.
template <typename T>
std::span<const std::uint8_t> object_bytes(const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  return {reinterpret_cast<const std::uint8_t*>(&value), sizeof(T)};
}

}  // namespace primitives::dilithium2::detail
