#pragma once
// The explicit c-bit vector v12: the 64 commitment vectors C_0 .. C_63 of a hidden amount's bit
// commitments taken as one vector of PolyVec<5> entries, committed with the v12 vector commitment
// (the folded binding's `vector_root`). Four linear forms over it show that the carriers are the
// stated combinations of the committed entries:
//   algebraic  eta^i mod q          (A)
//   weighted   2^i mod q            (W)
//   or-zero    s_i * c0_i mod q     (Z0)
//   or-one     s_i * c1_i mod q     (Z1)
// with s_i the aggregation sign of bit i and (c0_i, c1_i) its challenge pair in the bitness proof.
// The same lists (and the root's own coefficients) are the five forms of the hidden-vector argument.
//
// Pure functions; thread-safe. Labels and framing are consensus material.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "murokcore/lattice/vector_commitment.h"
#include "murokcore/proofs/native/bitness_aggregation.h"
#include "murokcore/proofs/native/hidden_amount_statement.h"

namespace murok::proofs::native {

inline constexpr std::string_view kFoldingChallengeLabel = "hidden-range.mlwe.folded-cbit.eta.v11";
inline constexpr std::string_view kFoldingChallengeRejectionLabel = "hidden-range.mlwe.folded-cbit.eta.v11.rejection";
inline constexpr std::string_view kCbitVectorStatementLabel = "hidden-range.mlwe.cbit.vector.statement.v12";

// The folding challenge eta in [1, q - 1]: hash_to_nonzero_scalar_fq(kFoldingChallengeRejectionLabel,
// [d]) with d = range_ipa_hidden::digest_bytes(kFoldingChallengeLabel; role, index, the amount's
// commitment and CRS digests, the bitness proof's digest, cbit_root, CRS seed, context).
std::uint64_t folded_cbit_eta_v11(const HiddenAmountStatement& statement, const Digest32& bitness_digest,
                                  const Digest32& cbit_root);

// Copies of the commitment vectors, in order (any count).
std::vector<lattice::PolyVec<5>> cbit_polyvec_values(BitCommitments bits);
// The same into `out`, overwritten, whose space serves again: a thread that keeps one list copies the
// 64 vectors of each amount (660 KB) into memory it has already touched.
void cbit_polyvec_values(BitCommitments bits, std::vector<lattice::PolyVec<5>>& out);
// 64 entries: eta^0 = 1, then each the previous times eta mod q.
std::vector<std::uint64_t> cbit_algebraic_coefficients_v12(std::uint64_t eta);
// 64 entries: 2^i mod q.
std::vector<std::uint64_t> cbit_weighted_coefficients_v12();
// 64 entries (c0_i or c1_i) * s_i mod q, pair values at or above q reduced rather than refused; none
// unless there are exactly 64 bit commitments and 64 pairs.
std::optional<std::vector<std::uint64_t>> cbit_or_coefficients_v12(const HiddenAmountStatement& statement,
                                                                   BitCommitments bits,
                                                                   const BitnessAggregatedProofV7& bitness,
                                                                   bool zero_branch);
// The same from the bits' weights (bitness_aggregation_weights_v7). REQUIRES: 64 pairs.
std::vector<std::uint64_t> cbit_or_coefficients_v12(const BitnessAggregatedProofV7& bitness,
                                                    const BitnessWeights& weights, bool zero_branch);
// range_ipa_hidden::digest_bytes(kCbitVectorStatementLabel; role, index, the amount's commitment and
// CRS digests, CRS seed, context): the statement digest of the root, its openings and the argument.
Digest32 cbit_vector_statement_digest_v12(const HiddenAmountStatement& statement);

// The vector-commitment statement of a hidden amount: that digest, the CRS seed as the CRS digest,
// and the context.
lattice::vector_commitment::CommitmentStatement cbit_commitment_statement(const HiddenAmountStatement& statement);

}  // namespace murok::proofs::native
