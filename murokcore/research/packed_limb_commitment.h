#pragma once
// A research module (research.h): nothing on a transfer path calls it.
//
// The four-limb packed commitment (v19), a second commitment form for a 64-bit amount: the amount
// is split into four 16-bit limbs that sit in coefficients 0..3 of a message polynomial m (limb 0
// the lowest 16 bits), hidden in an extra row next to a Module-LWE part:
//   t0 = A*r + e        (A: 5x6 public matrix, r: 6 randomness polynomials, e: 5 error polynomials)
//   t1 = <b, r> + e2 + m (b: the extra public row)
// The caller supplies A, b and all randomness; this module only combines them, packs the limbs and
// digests the result. The label and the digest framing are shared with peers and stored proofs.
//
// The products and sums over r, e and e2 run in constant time (they are secret); the input checks
// branch only on well-formedness. Pure functions; thread-safe.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/bytes.h"
#include "murokcore/error/status.h"
#include "murokcore/lattice/amount_commitment.h"
#include "murokcore/lattice/core.h"

namespace murok::research {

inline constexpr std::string_view kPackedLimbCommitmentLabel = "Murok-BDLOP-PackedLimbCommitment-v19";
inline constexpr std::uint16_t kPackedAmountLimbs = 4;
inline constexpr std::size_t kMaxPackedLimbSlots = lattice::kN;

struct BdlopPackedLimbCommitmentV19 {
  lattice::Digest32 digest{};  // bdlop_commitment_digest_v19(t0, t1, context)
  lattice::PolyVec<lattice::kAmountRows> t0;
  lattice::Poly t1;
  std::uint16_t limb_count = kPackedAmountLimbs;

  friend bool operator==(const BdlopPackedLimbCommitmentV19&, const BdlopPackedLimbCommitmentV19&) = default;
};

// The coefficient-domain polynomial whose coefficient i is limb i (zero beyond the list); an empty
// list gives zero. -5 for more than 256 limbs.
Expected<lattice::Poly> bdlop_pack_limb_slots_v19(std::span<const std::uint16_t> limbs);

// Commits `amount` under (A, b) with randomness r, e, e2. -4 (nothing computed) unless every
// polynomial of A, b, r, e and e2 has domain 0 and every coefficient at most q - 1.
Expected<BdlopPackedLimbCommitmentV19> bdlop_commit_amount4_limbs_v19(
    const lattice::PolyMat<lattice::kAmountRows, lattice::kAmountColumns>& a,
    const lattice::PolyVec<lattice::kAmountColumns>& b, const lattice::PolyVec<lattice::kAmountColumns>& r,
    const lattice::PolyVec<lattice::kAmountRows>& e, const lattice::Poly& e2, std::uint64_t amount,
    common::ByteSpan context);

// BLAKE3 over the label (no length), u64 5, u64 6, u16 4, LP(context), the raw image of t0 (10245
// bytes) and of t1 (2049 bytes).
lattice::Digest32 bdlop_commitment_digest_v19(const lattice::PolyVec<lattice::kAmountRows>& t0, const lattice::Poly& t1,
                                              common::ByteSpan context);

}  // namespace murok::research
