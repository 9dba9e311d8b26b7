#pragma once
// A research module (research.h): nothing on a transfer path calls it.
//
// Range-carry scaffolds: small algebraic checks over F_q (q = 167772161) for 64-bit amounts split
// into three limbs of 22, 22 and 20 bits: bit and selector constraints with their random-linear
// aggregation, limb composition, and a digest-bound "range-carry" scaffold proving, limb by limb
// with explicit carries, that an input equals a fee plus outputs. They check arithmetic and shape,
// not zero knowledge; no exported proof operation calls them.
//
// Results are values or MUROK_MP_ERR_INVALID_PROOF (-2, a relation fails) and MUROK_MP_ERR_DOMAIN
// (-4, a value outside its range). Witness amounts are secret: their lists are wiped on release.
// Pure functions; thread-safe. The label and digest framing are shared with stored scaffolds.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/secret.h"
#include "murokcore/error/status.h"
#include "murokcore/lattice/core.h"
#include "murokcore/proofs/digest_builder.h"

namespace murok::research {

inline constexpr std::string_view kRangeCarryScaffoldLabel = "Murok-NativeLattice-RangeCarryScaffold-v1";
inline constexpr unsigned kLowLimbBits = 22;   // limbs 0 and 1
inline constexpr unsigned kHighLimbBits = 20;  // limb 2
// Limb weights mod q: 1, 2^22 and 2^44 mod q.
inline constexpr std::uint64_t kLimbWeight1 = 1ULL << 22;
inline constexpr std::uint64_t kLimbWeight2 = 100558439;
static_assert(kLimbWeight2 == (1ULL << 44) % lattice::kQ);

// An amount as (v mod 2^22, floor(v / 2^22) mod 2^22, floor(v / 2^44)).
using ThreeLimbs = std::array<std::uint64_t, 3>;
ThreeLimbs three_limbs(std::uint64_t amount);

// b * (b - 1) mod q: 0 exactly for 0 and 1.
std::uint64_t bit_binary_constraint_value(std::uint8_t b);
// sum_i bit_binary_constraint_value(bits[i]) * x^i mod q, x = challenge mod q.
std::uint64_t aggregate_bit_constraints_scalar(std::span<const std::uint8_t, 64> bits, std::uint64_t challenge);
// True exactly when aggregate_bit_constraints_scalar(bits, 7) is 0.
bool amount_bits_are_binary(std::span<const std::uint8_t, 64> bits);
// sum_i s * (s - 1) * x^i mod q over s = selectors[i] mod q, x = challenge mod q.
std::uint64_t aggregate_selector_binary_constraints(std::span<const std::uint32_t, 64> selectors,
                                                    std::uint64_t challenge);
// -4 when limb 0 or 1 is 2^22 or more or limb 2 is 2^20 or more; else the bit aggregation of their
// 64 bits (22 + 22 + 20, each least significant first), which is always 0.
Expected<std::uint64_t> aggregate_limb_range_constraints(const ThreeLimbs& limbs, std::uint64_t challenge);

// 1 * limb0 + 2^22 * limb1 + 2^44 * limb2 coefficient-wise mod q (coefficient domain). -4 unless
// every limb has domain 0 and every coefficient at most q - 1.
Expected<lattice::Poly> compose_3_limb_poly_mod_q(const std::array<lattice::Poly, 3>& limbs);
// -4 when `expected` is not in the coefficient domain or composing fails; 0 when the composition
// equals `expected` coefficient by coefficient, else -2.
[[nodiscard]] MurokErrorCode verify_3_limb_carry_equivalence(const lattice::Poly& expected,
                                                             const std::array<lattice::Poly, 3>& limbs);

// input = fee + sum(outputs) limb by limb: limb 0 fee0 + sum out0 = in0 + 2^22 c0, limb 1
// fee1 + c0 + sum out1 = in1 + 2^22 c1, limb 2 fee2 + c1 + sum out2 = in2 + 2^22 c2 with c2 = 0.
struct RangeCarryWitnessScaffold {
  common::WipedVector<ThreeLimbs> outputs;
  ThreeLimbs input{};
  ThreeLimbs fee{};
  std::array<std::uint64_t, 3> carries{};
};

struct RangeCarryProofScaffold {
  proofs::Digest digest{};
  std::uint64_t aggregate = 0;  // must be 0
  std::array<std::uint64_t, 3> carries{};
  friend bool operator==(const RangeCarryProofScaffold&, const RangeCarryProofScaffold&) = default;
};

// The witness of input = fee + sum(outputs), or -2 when the sum overflows 64 bits or differs.
Expected<RangeCarryWitnessScaffold> build_range_carry_witness_scaffold(std::uint64_t input,
                                                                       std::span<const std::uint64_t> outputs,
                                                                       std::uint64_t fee);
// In order: -4 for a limb out of range (input and fee, then outputs), then per limb -4 for a carry
// above n + 1 (n outputs) and -2 for a failed equation (limb 2 also needs c2 = 0); else 0.
[[nodiscard]] MurokErrorCode verify_range_carry_witness_scaffold(const RangeCarryWitnessScaffold& witness);
// The witness check's code, or the proof: the digest of the label, LP(context) and the limbs and
// carries, and the aggregate of the limb range constraints (challenges 17, 19, 23).
Expected<RangeCarryProofScaffold> build_range_carry_proof_scaffold(const RangeCarryWitnessScaffold& witness,
                                                                   common::ByteSpan context);
// The build's code; else 0 when `proof` equals the rebuilt proof and its aggregate is 0, else -2.
[[nodiscard]] MurokErrorCode verify_range_carry_proof_scaffold(const RangeCarryWitnessScaffold& witness,
                                                               const RangeCarryProofScaffold& proof,
                                                               common::ByteSpan context);

}  // namespace murok::research
