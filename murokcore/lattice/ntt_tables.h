#pragma once
// The constant tables of the negacyclic NTT, computed by the compiler (constexpr) and therefore
// fixed in the binary: nothing is computed when the library starts. The static_asserts pin the
// roots and a few entries of each table, so a wrong generator cannot build.

#include <array>
#include <cstddef>
#include <cstdint>

#include "murokcore/lattice/modq.h"

namespace murok::lattice {

inline constexpr std::uint64_t kPrimitiveRoot = 3;
inline constexpr std::uint64_t kPsi = pow_mod(kPrimitiveRoot, (kQ - 1) / 512);  // order 512
inline constexpr std::uint64_t kPsiInv = pow_mod(kPsi, 511);
inline constexpr std::uint64_t kOmega = kPsi * kPsi % kQ;  // primitive 256th root of unity
inline constexpr std::uint64_t kOmegaInv = pow_mod(kOmega, 255);
inline constexpr std::uint64_t kNInv = pow_mod(kN, kQ - 2);  // 256^-1

static_assert(kPsi == 57844624 && pow_mod(kPsi, 256) == kQ - 1);
static_assert(kOmega == 26238939 && kOmegaInv == 31840780);
static_assert(kNInv == 167116801 && kPsiInv == 64014230);

namespace detail {

constexpr std::size_t bit_reverse8(std::size_t i) {
  std::size_t r = 0;
  for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1) << (7 - b);
  return r;
}

// Stage s (half-length h = 2^s, block length m = 2h) occupies entries h-1 .. 2h-2:
// entry h-1+k = root^(k * 256/m).
constexpr std::array<std::uint64_t, kN - 1> stage_twiddles(std::uint64_t root) {
  std::array<std::uint64_t, kN - 1> table{};
  for (std::size_t h = 1; h < kN; h <<= 1)
    for (std::size_t k = 0; k < h; ++k) table[h - 1 + k] = pow_mod(root, k * (kN / (2 * h)));
  return table;
}

// scale * base^j for j = 0..255.
constexpr std::array<std::uint64_t, kN> scaled_powers(std::uint64_t base, std::uint64_t scale) {
  std::array<std::uint64_t, kN> table{};
  std::uint64_t power = scale;
  for (std::size_t j = 0; j < kN; ++j) {
    table[j] = power;
    power = power * base % kQ;
  }
  return table;
}

// q^-1 mod 2^32 by Newton iteration (each step doubles the correct low bits).
constexpr std::uint32_t inverse_mod_2_32(std::uint32_t q) {
  std::uint32_t x = q;
  for (int i = 0; i < 5; ++i) x *= 2 - q * x;
  return x;
}

constexpr std::int32_t centered(std::uint64_t x) {
  return static_cast<std::int32_t>(x > kQ / 2 ? static_cast<std::int64_t>(x) - static_cast<std::int64_t>(kQ)
                                              : static_cast<std::int64_t>(x));
}

constexpr std::uint64_t kMont = (1ULL << 32) % kQ;  // 2^32 mod q

// Montgomery-form roots in the order the in-place Cooley-Tukey loop consumes them:
// entry k = psi^bitrev8(k) * 2^32 mod q, centred. Entry 0 is unused.
constexpr std::array<std::int32_t, kN> montgomery_zetas() {
  std::array<std::int32_t, kN> table{};
  for (std::size_t k = 1; k < kN; ++k) table[k] = centered(pow_mod(kPsi, bit_reverse8(k)) * kMont % kQ);
  return table;
}

}  // namespace detail

// The reference tables: forward twiddles F, twist P, inverse twiddles I, inverse twist S.
inline constexpr std::array<std::uint64_t, kN - 1> kForwardTwiddles = detail::stage_twiddles(kOmega);
inline constexpr std::array<std::uint64_t, kN> kTwist = detail::scaled_powers(kPsi, 1);
inline constexpr std::array<std::uint64_t, kN - 1> kInverseTwiddles = detail::stage_twiddles(kOmegaInv);
inline constexpr std::array<std::uint64_t, kN> kInverseTwist = detail::scaled_powers(kPsiInv, kNInv);

static_assert(kForwardTwiddles[0] == 1 && kForwardTwiddles[1] == 1 && kForwardTwiddles[2] == 65249968 &&
              kForwardTwiddles[3] == 1);
static_assert(kTwist[0] == 1 && kTwist[1] == 57844624 && kTwist[2] == 26238939);
static_assert(kInverseTwiddles[2] == 102522193);
static_assert(kInverseTwist[0] == 167116801 && kInverseTwist[1] == 69718216);

// The fast transform's tables (signed 32-bit Montgomery arithmetic, R = 2^32).
inline constexpr std::uint32_t kQInvMod2_32 = detail::inverse_mod_2_32(static_cast<std::uint32_t>(kQ));
static_assert(static_cast<std::uint32_t>(kQ) * kQInvMod2_32 == 1);
inline constexpr std::array<std::int32_t, kN> kMontZetas = detail::montgomery_zetas();
// Final scale of the inverse: 2^32/256 undoes the Montgomery factor of the last multiplication and
// divides by 256; the product path has one more 2^-32 from the slot-wise Montgomery product.
inline constexpr std::int32_t kInvScale = detail::centered(detail::kMont * kNInv % kQ);
inline constexpr std::int32_t kInvScaleAfterProduct =
    detail::centered(detail::kMont * detail::kMont % kQ * kNInv % kQ);

}  // namespace murok::lattice
