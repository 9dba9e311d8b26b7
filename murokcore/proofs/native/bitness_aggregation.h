#pragma once
// The aggregated bitness proof v7: one OR-proof that each of the 64 bit commitments C_0 .. C_63 of a
// hidden amount commits to 0 or to 1. For bit i the zero branch is V_i = C_i - K0_i and the one
// branch X_i = C_i - K1_i, with K0_i, K1_i the public commitments of 0 and 1 (role 3, index i). The
// per-bit global challenge is split c0_i + c1_i between the branches; all bits share one mask
// commitment and one response pair per branch, weighted by a pseudo-random sign s_i:
//   A*z0 + e0 = t0 + sum_i (s_i c0_i) V_i,   A*z1 + e1 = t1 + sum_i (s_i c1_i) X_i.
// Also here: the weighted sum sum_i 2^i C_i that ties the bits to the amount commitment.
//
// q = 167772161; every value reduced mod q lies in [0, q - 1]. Labels and framing are consensus
// material. All operations are pure and thread-safe.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "murokcore/lattice/amount_commitment.h"
#include "murokcore/lattice/core.h"
#include "murokcore/lattice/hash_builder.h"
#include "murokcore/proofs/native/hidden_amount_statement.h"

namespace murok::proofs::native {

using lattice::Digest32;
using lattice::MlweAmountCommitmentV5;
using BitCommitments = std::span<const MlweAmountCommitmentV5>;

inline constexpr std::size_t kAmountBits = 64;
// The norm bound b = (q - 1) / 2 and the squared-l2 bounds 1536*b^2 and 1280*b^2.
inline constexpr std::uint64_t kBitnessNormBound = 83886080;
inline constexpr lattice::u128 kBitnessWitnessL2Bound = 0x9600000000000000ULL;
inline constexpr lattice::u128 kBitnessErrorL2Bound = 0x7D00000000000000ULL;
static_assert(kBitnessNormBound == (lattice::kQ - 1) / 2);
static_assert(kBitnessWitnessL2Bound == lattice::u128{1536} * kBitnessNormBound * kBitnessNormBound &&
              kBitnessErrorL2Bound == lattice::u128{1280} * kBitnessNormBound * kBitnessNormBound);

inline constexpr std::string_view kBitnessTSeedLabel = "Murok-Native-RangeIPA-Hidden-MLWE-Aggregate-Bitness-v7/t-seed";
inline constexpr std::string_view kBitnessProofDigestLabel =
    "Murok-Native-RangeIPA-Hidden-MLWE-Aggregate-Bitness-v7/proof";
inline constexpr std::string_view kBitnessWeightLabel = "hidden-range.mlwe.bitness.aggregate.weight.v7";
inline constexpr std::string_view kBitnessChallengeLabel = "hidden-range.mlwe.bitness.aggregate.challenge.v8.fqstar";

// The amount matrix of one CRS seed and context with the public commitments of 0 and 1 for each bit
// (mlwe_commit_amount_v5(3, i, 0 or 1)): what the bitness check, the basis carriers and every amount
// of a transfer derive over and over, derived once. The values are exactly those derived on demand;
// the openings of the commitments are wiped as they are made and never kept. Read-only once built:
// safe to share between threads.
class PublicBitBasis {
 public:
  // About 130 matrix-vector products.
  explicit PublicBitBasis(lattice::AmountCrs crs);
  PublicBitBasis(lattice::SeedView crs_seed, common::ByteSpan context)
      : PublicBitBasis(lattice::AmountCrs::derive(crs_seed, context)) {}

  const lattice::AmountCrs& crs() const { return crs_; }
  // The vector of the public commitment of `value` for `bit`. REQUIRES: bit < 64, value 0 or 1.
  const lattice::PolyVec<5>& commitment(std::uint32_t bit, std::uint64_t value) const {
    return vectors_[2 * bit + value];
  }

 private:
  lattice::AmountCrs crs_;
  std::vector<lattice::PolyVec<5>> vectors_;  // bit i: [2i] commits to 0, [2i + 1] to 1
};

// The challenge of bit i split between its branches; c0 + c1 = the bit's global challenge mod q.
struct ChallengeSplit {
  std::uint64_t c0 = 0;
  std::uint64_t c1 = 0;
  friend bool operator==(const ChallengeSplit&, const ChallengeSplit&) = default;
};

struct BitnessAggregatedProofV7 {
  std::vector<ChallengeSplit> challenge_splits;  // one per bit
  Digest32 t_seed{};                             // bitness_aggregate_t_seed_v7
  lattice::PolyVec<5> t0;                        // mask commitment of the zero branch
  lattice::PolyVec<5> t1;                        // mask commitment of the one branch
  lattice::PolyVec<6> z0;                        // zero-branch witness response, member 0 zero
  lattice::PolyVec<5> e0;                        // zero-branch error response
  lattice::PolyVec<6> z1;                        // one-branch witness response, member 0 zero
  lattice::PolyVec<5> e1;                        // one-branch error response
  std::uint64_t witness_linf = 0;                // max of the centred infinity norms of z0 and z1
  std::uint64_t error_linf = 0;                  // max of those of e0 and e1
  Digest32 digest{};                             // bitness_aggregated_digest_v7

  friend bool operator==(const BitnessAggregatedProofV7&, const BitnessAggregatedProofV7&) = default;
};

// The t seed, over public data only: BLAKE3 of kBitnessTSeedLabel, role, index, the amount's vector
// image and commitment digest, CRS seed, context (no length), u64 bit count, then per bit u32 i, its
// vector image and commitment digest.
Digest32 bitness_aggregate_t_seed_v7(const HiddenAmountStatement& statement, BitCommitments bits);

// The sign of bit i: q - 1 when the low bit of range_ipa_hidden::digest_bytes(kBitnessWeightLabel;
// t seed, role, index, u32 i, C_i's vector image, C_i's digest, the amount's digest, CRS seed,
// context)[0] is set, else 1.
std::uint64_t bitness_aggregation_weight_v7(const Digest32& t_seed, const HiddenAmountStatement& statement,
                                            std::uint32_t bit_index, const MlweAmountCommitmentV5& bit);
// The signs of all the bits, bitness_aggregation_weight_v7(t_seed, statement, i, bits[i]) for each
// i, with the start of the framing they share (up to the bit index) hashed once. A proof's checks
// and its prover compute them once and hand them to every step that weighs the bits.
// REQUIRES: bits.size() == kAmountBits.
using BitnessWeights = std::array<std::uint64_t, kAmountBits>;
BitnessWeights bitness_aggregation_weights_v7(const Digest32& t_seed, const HiddenAmountStatement& statement,
                                              BitCommitments bits);

// C_i's vector minus that of K = mlwe_commit_amount_v5(role 3, C_i's own index, bit value), and K's
// opening (wiped when released).
std::pair<lattice::PolyVec<5>, lattice::MlweAmountWitnessV5> bitness_statement_diff(
    const MlweAmountCommitmentV5& bit, std::uint64_t bit_value, const lattice::AmountCrs& crs);
std::pair<lattice::PolyVec<5>, lattice::MlweAmountWitnessV5> bitness_statement_diff(
    const MlweAmountCommitmentV5& bit, std::uint64_t bit_value, lattice::SeedView crs, common::ByteSpan context);

// The per-bit global challenge in [1, q - 1]: hash_to_nonzero_scalar_fq(kBitnessChallengeLabel; t
// seed, role, index, u32 i, C_i's vector image, C_i's digest, the amount's digest, images of V_i, X_i,
// t0 and t1, CRS seed, context).
std::uint64_t bitness_global_challenge_v7(const HiddenAmountStatement& statement, std::uint32_t bit_index,
                                          const MlweAmountCommitmentV5& bit, const lattice::PolyVec<5>& zero_branch,
                                          const lattice::PolyVec<5>& one_branch, const Digest32& t_seed,
                                          const lattice::PolyVec<5>& t0, const lattice::PolyVec<5>& t1);

// The global challenges of all the bits of one proof, each equal to bitness_global_challenge_v7: the
// start of the framing that every bit shares (up to the bit index) is absorbed once, and every image
// is hashed where it lies. Borrows its arguments; one object per thread.
class BitnessChallenges {
 public:
  BitnessChallenges(const HiddenAmountStatement& statement, const Digest32& t_seed, const lattice::PolyVec<5>& t0,
                    const lattice::PolyVec<5>& t1);

  std::uint64_t of(std::uint32_t bit_index, const MlweAmountCommitmentV5& bit, const lattice::PolyVec<5>& zero_branch,
                   const lattice::PolyVec<5>& one_branch) const;

 private:
  const HiddenAmountStatement& statement_;
  const lattice::PolyVec<5>& t0_;
  const lattice::PolyVec<5>& t1_;
  lattice::DigestBuilder start_;
};

// The proof digest over the statement, every field of `proof` but its digest, and per bit its index,
// vector image, digest and challenge pair. REQUIRES: at least as many pairs as bits.
Digest32 bitness_aggregated_digest_v7(const HiddenAmountStatement& statement, BitCommitments bits,
                                      const BitnessAggregatedProofV7& proof);

// sum_i (2^i mod q) * C_i's vector from zero (scalar_mul_polyvec, polyvec_add_assign): a malformed
// polynomial contributes zero. The empty list gives the zero PolyVec<5>.
lattice::PolyVec<5> weighted_bit_commitment_sum(BitCommitments bits);

// The checks of the verifier in the order it makes them; the first that fails is reported.
enum class BitnessCheck {
  kAccepted,
  kCounts,              // 64 bits and 64 pairs
  kTSeed,               // the t seed recomputed
  kMaskCommitments,     // t0, t1 in the coefficient domain, reduced
  kResponses,           // z0, e0, z1, e1 in the coefficient domain, reduced
  kMessageSlot,         // member 0 of z0 and of z1 is zero
  kNormValues,          // witness_linf and error_linf equal the true maxima, both at most b
  kNormBounds,          // the strict infinity and squared-l2 norm checks
  kChallengeRange,      // c0 and c1 at most q - 1
  kChallengeSum,        // c0 + c1 = the bit's global challenge mod q
  kZeroBranchRelation,  // A*z0 + e0 = t0 + S0
  kOneBranchRelation,   // A*z1 + e1 = t1 + S1
  kDigest,              // the proof digest recomputed
};

// Runs every check in order and reports the first failure. Each bit's two public commitments come
// from `basis` (REQUIRES: made under the statement's CRS seed and context); a bit commitment whose
// own index is 64 or more has them derived.
[[nodiscard]] BitnessCheck check_bitness_aggregated_proof_v7(const HiddenAmountStatement& statement,
                                                             BitCommitments bits, const BitnessAggregatedProofV7& proof,
                                                             const PublicBitBasis& basis);
// The same, deriving the basis once the checks reach the per-bit statements.
[[nodiscard]] BitnessCheck check_bitness_aggregated_proof_v7(const HiddenAmountStatement& statement,
                                                             BitCommitments bits,
                                                             const BitnessAggregatedProofV7& proof);
// True exactly when every check passes.
[[nodiscard]] inline bool verify_bitness_aggregated_proof_v7(const HiddenAmountStatement& statement,
                                                             BitCommitments bits,
                                                             const BitnessAggregatedProofV7& proof) {
  return check_bitness_aggregated_proof_v7(statement, bits, proof) == BitnessCheck::kAccepted;
}

}  // namespace murok::proofs::native
