#pragma once
// Constant-time building blocks for code that handles secrets: comparing, selecting and masking
// without a branch or a memory index that depends on the secret. Callers combine masks (all ones
// for "true", zero for "false") and select with them; they never branch on a secret.
//
// Every helper runs the same instructions and touches the same addresses whatever the values are.
// The value barrier keeps the optimiser from seeing that a mask can only be 0 or all ones, which
// is what would let it turn a masked select back into a branch.

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#endif

namespace primitives::ct {

// Returns `value` unchanged, but opaque to the optimiser (an empty asm that claims to modify it).
template <typename T>
inline T value_barrier(T value) {
  __asm__("" : "+r"(value));
  return value;
}

// 0xff when `value` is zero, else 0. Branch-free: (value - 1) borrows into bit 8 exactly when value
// is zero, and the shift and subtraction are data-independent.
inline std::uint8_t is_zero_mask(std::uint32_t value) {
  std::uint64_t borrow = (std::uint64_t(value_barrier(value)) - 1) >> 63;
  return std::uint8_t(-std::int64_t(borrow) & 0xff);
}

// 0xff when `a` and `b` hold the same bytes, else 0. REQUIRES: a.size() == b.size().
// Reads every byte of both inputs (no early exit) and folds the differences with OR.
inline std::uint8_t equal_mask(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::uint32_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= std::uint32_t(a[i] ^ b[i]);
  return is_zero_mask(difference);
}

// dst = mask ? src : dst, byte by byte, for a mask of 0xff or 0. REQUIRES: equal sizes.
// Every byte of dst is read and written with the same AND/XOR whatever the mask.
inline void conditional_move(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src, std::uint8_t mask) {
  mask = value_barrier(mask);
  for (std::size_t i = 0; i < dst.size(); ++i) dst[i] ^= std::uint8_t(mask & (dst[i] ^ src[i]));
}

// True when a and b have the same length and contents. The time depends on the lengths only, so
// comparing a received MAC or tag leaks nothing about the expected one.
[[nodiscard]] inline bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && equal_mask(a, b) != 0;
}

// All ones when the signed `value` is negative, else 0: an arithmetic shift of the sign bit.
inline std::int32_t negative_mask(std::int32_t value) { return value_barrier(value) >> 31; }

// All ones when a == b, else 0: (x | -x) has its top bit set exactly when x is non-zero.
inline std::uint32_t equal_mask32(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t x = value_barrier(a ^ b);
  return ((x | (0u - x)) >> 31) - 1u;
}

// ---- 64-bit words: the masks and selections the lattice arithmetic is built from ----

// All ones when the top bit of x is set, else zero.
inline std::uint64_t mask_from_top_bit(std::uint64_t x) { return value_barrier(0 - (x >> 63)); }

// All ones when x != 0, else zero: (x | -x) has its top bit set exactly when x is non-zero.
inline std::uint64_t mask_if_nonzero(std::uint64_t x) { return mask_from_top_bit(x | (0 - x)); }

// mask ? a : b, for a mask of all ones or zero.
inline std::uint64_t select(std::uint64_t mask, std::uint64_t a, std::uint64_t b) { return b ^ ((a ^ b) & mask); }

// The smaller and the larger of a and b. REQUIRES: both below 2^63, so that the top bit of a - b is
// set exactly when a < b.
inline std::uint64_t min(std::uint64_t a, std::uint64_t b) { return select(mask_from_top_bit(a - b), a, b); }
inline std::uint64_t max(std::uint64_t a, std::uint64_t b) { return select(mask_from_top_bit(a - b), b, a); }

// The object representation of a trivially copyable value (a key array, a polynomial vector), for
// comparing whole objects with equal().
template <typename T>
std::span<const std::uint8_t> object_bytes(const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  return {reinterpret_cast<const std::uint8_t*>(&value), sizeof(T)};
}

// Declares bytes computed from secrets to be public from here on: a verdict that is revealed anyway
// (a rejection-sampling decision, a validity check), or a value the algorithm publishes (the seed
// rho of a key, the hint of an accepted signature). Under valgrind's memcheck, where the
// secret-dependence check marks secret inputs undefined, this marks the bytes defined, so that
// branching on them is not reported; everywhere else it is a handful of no-op instructions.
// Every call site is a deliberate, documented leak.
inline void declassify([[maybe_unused]] const void* data, [[maybe_unused]] std::size_t size) {
#ifdef VALGRIND_MAKE_MEM_DEFINED
  VALGRIND_MAKE_MEM_DEFINED(data, size);
#endif
}

template <typename T>
T declassified(T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  declassify(&value, sizeof value);
  return value;
}

}  // namespace primitives::ct
