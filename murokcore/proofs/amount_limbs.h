#pragma once
// Amount conservation on 16-bit limbs.
//
// An amount v is the four 16-bit limbs v_0..v_3 with v = v_0 + 2^16 v_1 + 2^32 v_2 + 2^48 v_3, so an
// amount list and a limb list share one representation: the u64 values themselves. A conservation
// witness shows, limb by limb with explicit carries, that inputs add up to outputs plus the fee:
//  - the one-input witness (one input against any number of outputs and a fee), optionally with a
//    carry-range or carry-chain witness that spells each carry out in bits;
//  - the addition witness (a + b = s, carries of at most 1);
//  - the two-sided witness (many inputs against many outputs and a fee, a carry chain per side),
//    and the v17 primary relation that adds a declared carry cap and a digest over both.
//
// Builders return the witness, or nothing when the amounts do not balance or a bound is exceeded.
// Verifiers return MUROK_OK, MUROK_MP_ERR_INVALID_PROOF (a relation, bit or digest mismatch),
// MUROK_MP_ERR_DOMAIN (a size or bound outside its domain) or MUROK_MP_ERR_LIMIT_EXCEEDED (more
// than 2048 amounts on a side), reporting the first failed check. Verifiers never modify their
// arguments. Witnesses are secret: their lists, scalars and carries are zeroed when released.
// All functions are pure and safe on any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/secret.h"
#include "murokcore/error/status.h"
#include "murokcore/proofs/digest_builder.h"

namespace murok::proofs {

inline constexpr std::uint64_t kLimbBits = 16;
inline constexpr std::uint64_t kLimbCount = 4;
// Largest amount count on either side of a two-sided witness, and so its largest carry bound.
inline constexpr std::size_t kMaxTwoSidedAmounts = 2048;
// Largest carry cap a primary relation may declare.
inline constexpr std::uint64_t kMaxPrimaryCarryCap = 2049;
// Largest output count for which one-input carries fit their 16-bit bit groups.
inline constexpr std::size_t kMaxBitGroupOutputs = 65534;

using AmountList = common::WipedVector<std::uint64_t>;
// Bits of one carry: byte k holds bit k as 0 or 1; any other byte value is invalid.
using CarryBits = std::array<std::uint8_t, 16>;

// Limb j (0 lowest) of an amount.
constexpr std::uint64_t limb(std::uint64_t amount, unsigned j) { return (amount >> (16 * j)) & 0xFFFF; }

// The bit group of a carry. REQUIRES: carry < 2^16.
CarryBits carry_bits_of(std::uint64_t carry);

// Witnesses are secret: their amount lists wipe on release (common::WipingAllocator), their scalars and carries
// on destruction (common::Wiped); copies and moves are plain copies.
struct Limb16ConservationWitness {
  AmountList output_limbs;  // one per output, in order; may be empty
  common::Wiped<std::uint64_t> input_amount = 0;
  common::Wiped<std::uint64_t> fee = 0;
  common::Wiped<std::array<std::uint64_t, 4>> carries;  // c_1..c_4 (c_0 is 0 and not stored)
};

struct Limb16CarryRangeWitness {
  std::uint64_t carry_bound = 0;                    // the largest permitted carry
  common::Wiped<std::array<CarryBits, 4>> carry_bits;  // for c_1..c_4
};

struct Limb16CarryChainWitness {
  common::Wiped<std::array<std::uint64_t, 5>> carries;  // c_0..c_4
  std::uint64_t carry_bound = 0;
  common::Wiped<std::array<CarryBits, 5>> carry_bits;  // for c_0..c_4
};

struct Limb16AdditionWitness {
  common::Wiped<std::uint64_t> addend_a = 0;
  common::Wiped<std::uint64_t> addend_b = 0;
  common::Wiped<std::uint64_t> sum = 0;
  common::Wiped<std::array<std::uint64_t, 4>> carries;  // c_1..c_4
};

// Relation, for j = 0..3 with I_j = a_j + Σ input_i,j and O_j = b_j + fee_j + Σ output_i,j:
// I_j and O_j agree mod 2^16, a_(j+1) = I_j >> 16, b_(j+1) = O_j >> 16, a_0 = b_0 = 0, a_4 = b_4,
// every carry ≤ t. So Σ inputs = Σ outputs + fee over the integers, even beyond 2^64 − 1.
struct Limb16TwoSidedConservationWitness {
  AmountList input_limbs;   // 1..2048 amounts
  AmountList output_limbs;  // 1..2048 amounts
  common::Wiped<std::uint64_t> fee = 0;
  common::Wiped<std::array<std::uint64_t, 5>> input_carries;   // a_0..a_4
  common::Wiped<std::array<std::uint64_t, 5>> output_carries;  // b_0..b_4
  std::uint64_t carry_bound = 0;                               // t = max(n_in, n_out + 1) − 1
  common::Wiped<std::array<CarryBits, 5>> input_carry_bits;
  common::Wiped<std::array<CarryBits, 5>> output_carry_bits;
};

struct Limb16PrimaryRelationV17 {
  Limb16TwoSidedConservationWitness witness;
  std::uint64_t carry_cap = 0;  // t ≤ carry_cap ≤ 2049
  Digest relation_digest{};
};

// ---- builders ----

std::optional<Limb16ConservationWitness> build_limb16_conservation_witness(
    std::uint64_t input, std::span<const std::uint64_t> outputs, std::uint64_t fee);

struct ConservationWithCarryRange {
  Limb16ConservationWitness witness;
  Limb16CarryRangeWitness range;
};
// Refused beyond 65534 outputs, where carries would not fit their bit groups.
std::optional<ConservationWithCarryRange> build_limb16_conservation_with_carry_range(
    std::uint64_t input, std::span<const std::uint64_t> outputs, std::uint64_t fee);

struct ConservationWithCarryChain {
  Limb16ConservationWitness witness;
  Limb16CarryChainWitness chain;
};
std::optional<ConservationWithCarryChain> build_limb16_conservation_with_carry_chain(
    std::uint64_t input, std::span<const std::uint64_t> outputs, std::uint64_t fee);

std::optional<Limb16CarryChainWitness> build_carry_chain_witness_from_conservation(
    const Limb16ConservationWitness& witness);

std::optional<Limb16TwoSidedConservationWitness> build_limb16_two_sided_conservation_witness(
    std::span<const std::uint64_t> inputs, std::span<const std::uint64_t> outputs, std::uint64_t fee);

std::optional<Limb16PrimaryRelationV17> build_limb16_primary_relation_v17(
    std::span<const std::uint64_t> inputs, std::span<const std::uint64_t> outputs, std::uint64_t fee,
    std::uint64_t carry_cap);

// ---- verifiers ----

[[nodiscard]] MurokErrorCode verify_limb16_conservation_witness(const Limb16ConservationWitness& w);
[[nodiscard]] MurokErrorCode verify_limb16_carry_range(const std::array<std::uint64_t, 4>& carries,
                                                       const Limb16CarryRangeWitness& range);
[[nodiscard]] MurokErrorCode verify_limb16_conservation_with_carry_range(
    const Limb16ConservationWitness& w, const Limb16CarryRangeWitness& range);
[[nodiscard]] MurokErrorCode verify_limb16_carry_chain_boundary(const Limb16CarryChainWitness& chain);
[[nodiscard]] MurokErrorCode verify_limb16_conservation_with_carry_chain(
    const Limb16ConservationWitness& w, const Limb16CarryChainWitness& chain);
[[nodiscard]] MurokErrorCode verify_limb16_conservation_with_carry_chain_norm(
    const Limb16ConservationWitness& w, const Limb16CarryChainWitness& chain, std::uint64_t norm);
[[nodiscard]] MurokErrorCode verify_limb16_addition_with_carry_range(
    const Limb16AdditionWitness& x, const Limb16CarryRangeWitness& range);
[[nodiscard]] MurokErrorCode verify_limb16_two_sided_conservation_witness(
    const Limb16TwoSidedConservationWitness& w);
[[nodiscard]] MurokErrorCode verify_limb16_primary_relation_v17(const Limb16PrimaryRelationV17& p);

// ---- digests ----

// Binds the amounts, t and both carry chains (not the carry bits).
Digest limb16_two_sided_conservation_digest(const Limb16TwoSidedConservationWitness& w);
Digest limb16_primary_relation_digest_v17(const Limb16TwoSidedConservationWitness& w,
                                            std::uint64_t carry_cap);

}  // namespace murok::proofs
