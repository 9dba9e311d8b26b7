#pragma once
// The folded c-bit binding v10/v11: ties the 64 bit commitments C_0 .. C_63 of a hidden amount to
// public linear combinations of them (carriers) and proves one opening of a random combination of
// the carriers:
//   A  = sum eta^i C_i                W  = sum 2^i C_i
//   Z0 = sum (s_i c0_i) C_i           Z1 = sum (s_i c1_i) C_i
//   B0 = sum (s_i c0_i) K0_i          B1 = sum (s_i c1_i) K1_i   (K0_i, K1_i: public commitments of 0, 1)
//   A*z + e = A + gamma W + gamma^2 Z0 + gamma^3 Z1               (the super opening)
// A verifier holding the explicit bits checks that the carriers are what they claim (the v10 check);
// one without them checks their consistency (the common v11 check) and, through the v12 root, its
// four openings and the v13 hidden-vector argument that ride along, their link to one committed
// vector.
//
// q = 167772161. Every carrier is a coefficient-domain PolyVec<5>. Labels and framing are consensus
// material. All operations are pure and thread-safe; nothing here is secret.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "murokcore/lattice/vector_commitment.h"
#include "murokcore/lattice/vector_commitment_ipa.h"
#include "murokcore/proofs/native/bitness_aggregation.h"
#include "murokcore/proofs/native/hidden_amount_statement.h"

namespace murok::proofs::native {

using lattice::PolyVec;
using lattice::vector_commitment::LatticeVectorMultiOpeningIpaProofV13;
using lattice::vector_commitment::VectorCommitmentRootV12;
using lattice::vector_commitment::VectorLinearOpeningV12;

inline constexpr std::string_view kAlgebraicRootCarrierLabel = "folded-cbit.algebraic-root.v11";
inline constexpr std::string_view kWeightedCarrierLabel = "folded-cbit.weighted.v10";
inline constexpr std::string_view kOrZeroCarrierLabel = "folded-cbit.or-zero.v10";
inline constexpr std::string_view kOrOneCarrierLabel = "folded-cbit.or-one.v10";
inline constexpr std::string_view kBasisZeroCarrierLabel = "folded-cbit.basis-zero.v11";
inline constexpr std::string_view kBasisOneCarrierLabel = "folded-cbit.basis-one.v11";
inline constexpr std::string_view kCrossCarrierLabel = "folded-cbit.cross.v10";
inline constexpr std::string_view kGammaLabel = "hidden-range.mlwe.folded-cbit.gamma.v10";
inline constexpr std::string_view kGammaRejectionLabel = "hidden-range.mlwe.folded-cbit.gamma.v11.rejection";
inline constexpr std::string_view kSuperOpeningLabel = "hidden-range.mlwe.folded-cbit.super-opening.v11";
inline constexpr std::string_view kChallengeSplitsDigestLabel =
    "Murok-Native-RangeIPA-Hidden-MLWE-FoldedCBit-ChallengeSplits-v11";
inline constexpr std::string_view kBindingDigestLabel = "hidden-range.mlwe.folded-cbit.binding.v11";
// The labels of the four explicit openings of the vector root.
inline constexpr std::string_view kAlgebraicOpeningLabel = "folded-cbit.algebraic-root.v12";
inline constexpr std::string_view kWeightedOpeningLabel = "folded-cbit.weighted.v12";
inline constexpr std::string_view kOrZeroOpeningLabel = "folded-cbit.or-zero.v12";
inline constexpr std::string_view kOrOneOpeningLabel = "folded-cbit.or-one.v12";
// The labels of the coefficient-list digests inside the binding digest.
inline constexpr std::string_view kOrZeroListLabel = "or-zero";
inline constexpr std::string_view kOrOneListLabel = "or-one";

struct FoldedCBitBindingProofV10 {
  PolyVec<5> algebraic_root_carrier;  // A
  PolyVec<5> weighted_carrier;        // W
  PolyVec<5> or_zero_carrier;         // Z0
  PolyVec<5> or_one_carrier;          // Z1
  PolyVec<5> basis_zero_carrier;      // B0
  PolyVec<5> basis_one_carrier;       // B1
  VectorCommitmentRootV12 vector_root;
  VectorLinearOpeningV12 algebraic_opening;
  VectorLinearOpeningV12 weighted_opening;
  VectorLinearOpeningV12 or_zero_opening;
  VectorLinearOpeningV12 or_one_opening;
  std::vector<std::uint64_t> or_zero_coefficients;  // s_i c0_i mod q
  std::vector<std::uint64_t> or_one_coefficients;   // s_i c1_i mod q
  LatticeVectorMultiOpeningIpaProofV13 hidden_vector_ipa;
  PolyVec<6> super_opening_witness;  // z
  PolyVec<5> super_opening_error;    // e
  std::uint64_t witness_linf = 0;    // centred infinity norm of z
  std::uint64_t error_linf = 0;      // centred infinity norm of e
  std::uint64_t gamma = 0;           // folding challenge
  Digest32 algebraic_root_digest{};
  Digest32 weighted_digest{};
  Digest32 or_zero_digest{};
  Digest32 or_one_digest{};
  Digest32 basis_zero_digest{};
  Digest32 basis_one_digest{};
  Digest32 cross_digest{};
  Digest32 super_opening_digest{};
  Digest32 binding_digest{};

  friend bool operator==(const FoldedCBitBindingProofV10&, const FoldedCBitBindingProofV10&) = default;
};

// Frees the two coefficient lists and the argument (its digest lists and rounds) and touches no
// other field; cannot fail. Decoders of enclosing records use it when a later field fails.
void release_folded_cbit_binding(FoldedCBitBindingProofV10& proof);

struct FoldedCarriers {
  PolyVec<5> weighted;  // W
  PolyVec<5> or_zero;   // Z0
  PolyVec<5> or_one;    // Z1
};
struct BasisCarriers {
  PolyVec<5> zero;  // B0
  PolyVec<5> one;   // B1
};

// W, Z0, Z1 over the explicit bits; none unless there are 64 bits and 64 pairs, each c0, c1 at most
// q - 1.
std::optional<FoldedCarriers> folded_cbit_carriers_v10(const HiddenAmountStatement& statement, BitCommitments bits,
                                                       const BitnessAggregatedProofV7& bitness);
// B0, B1 over the public commitments of 0 and 1 from `basis` (REQUIRES: made under the statement's
// CRS seed and context); none unless 64 bits and 64 pairs. Pair values are reduced, not range-checked.
std::optional<BasisCarriers> folded_cbit_basis_aggregate_carriers_v11(const HiddenAmountStatement& statement,
                                                                      const BitnessAggregatedProofV7& bitness,
                                                                      BitCommitments bits, const PublicBitBasis& basis);
// The same, deriving the basis.
std::optional<BasisCarriers> folded_cbit_basis_aggregate_carriers_v11(const HiddenAmountStatement& statement,
                                                                      const BitnessAggregatedProofV7& bitness,
                                                                      BitCommitments bits);
// Both from the bits' weights (bitness_aggregation_weights_v7). REQUIRES: 64 bits and 64 pairs.
std::optional<FoldedCarriers> folded_cbit_carriers_v10(BitCommitments bits, const BitnessAggregatedProofV7& bitness,
                                                       const BitnessWeights& weights);
BasisCarriers folded_cbit_basis_aggregate_carriers_v11(const BitnessAggregatedProofV7& bitness,
                                                       const BitnessWeights& weights, const PublicBitBasis& basis);
// A = sum eta^i C_i (scalar_mul_polyvec, polyvec_add_assign).
PolyVec<5> folded_cbit_algebraic_root_carrier_v11(BitCommitments bits, std::uint64_t eta);
// range_ipa_hidden::digest_bytes(label; raw image of the carrier).
Digest32 folded_cbit_carrier_digest_v10(std::string_view label, const PolyVec<5>& carrier);
// gamma in [1, q - 1] from the statement, the bitness digest, cbit_root and the three digests.
std::uint64_t folded_cbit_gamma_v10(const HiddenAmountStatement& statement, const Digest32& bitness_digest,
                                    const Digest32& weighted_digest, const Digest32& or_zero_digest,
                                    const Digest32& or_one_digest, const Digest32& cbit_root);
// W + gamma Z0 + gamma^2 Z1.
PolyVec<5> folded_cbit_cross_carrier_v10(const FoldedCBitBindingProofV10& proof, std::uint64_t gamma);
// A + gamma W + gamma^2 Z0 + gamma^3 Z1: what the super opening opens.
PolyVec<5> folded_cbit_super_target_v11(const FoldedCBitBindingProofV10& proof, std::uint64_t gamma);
// BLAKE3(kChallengeSplitsDigestLabel || u64 count || c0, c1 of each pair as stored).
Digest32 folded_cbit_challenge_splits_digest_v11(std::span<const ChallengeSplit> pairs);
// range_ipa_hidden::digest_bytes(kSuperOpeningLabel; z, e, witness_linf, error_linf, CRS seed, context).
Digest32 folded_cbit_super_opening_digest_v11(const FoldedCBitBindingProofV10& proof, lattice::SeedView crs,
                                              common::ByteSpan context);
// The binding digest over thirty parts: the statement, the bitness digest and pairs, cbit_root, gamma,
// every stored digest, the root's and the openings' digests, the coefficient lists and the argument.
Digest32 folded_cbit_binding_digest_v10(const HiddenAmountStatement& statement, const BitnessAggregatedProofV7& bitness,
                                        const FoldedCBitBindingProofV10& proof, const Digest32& cbit_root);

// The checks of the common v11 verification, in order.
enum class CommonBindingCheck {
  kAccepted,
  kCarrierDomain,     // A, W, Z0, Z1 in the coefficient domain, reduced
  kOpeningDomain,     // B0, B1, z, e likewise
  kCarrierDigests,    // gamma and the six carrier digests recomputed
  kCrossDigest,       // the cross carrier's digest
  kNorms,             // witness_linf and error_linf equal the norms of z and e
  kSuperOpening,      // A*z + e = A + gamma W + gamma^2 Z0 + gamma^3 Z1
  kSuperDigest,       // the super-opening digest recomputed
  kBindingDigest,     // the binding digest recomputed
};
// `crs`: the amount matrix of the statement's CRS seed and context, for the super opening.
[[nodiscard]] CommonBindingCheck check_folded_cbit_common_v11(const HiddenAmountStatement& statement,
                                                              const BitnessAggregatedProofV7& bitness,
                                                              const FoldedCBitBindingProofV10& proof,
                                                              const Digest32& cbit_root, const lattice::AmountCrs& crs);
// The same, deriving the matrix.
[[nodiscard]] CommonBindingCheck check_folded_cbit_common_v11(const HiddenAmountStatement& statement,
                                                              const BitnessAggregatedProofV7& bitness,
                                                              const FoldedCBitBindingProofV10& proof,
                                                              const Digest32& cbit_root);
[[nodiscard]] inline bool folded_cbit_verify_common_v11(const HiddenAmountStatement& statement,
                                                        const BitnessAggregatedProofV7& bitness,
                                                        const FoldedCBitBindingProofV10& proof,
                                                        const Digest32& cbit_root) {
  return check_folded_cbit_common_v11(statement, bitness, proof, cbit_root) == CommonBindingCheck::kAccepted;
}

// The checks of the full v10 verification, in order.
enum class BindingCheck {
  kAccepted,
  kCarriersUnavailable,  // 64 bits, 64 pairs, pairs in range
  kCarriers,             // stored A, W, Z0, Z1, B0, B1 equal the recomputed ones
  kVectorRoot,           // the explicit root over the bits
  kOrListsUnavailable,   // the or-zero and or-one lists could be built
  kOpeningValues,        // the four openings carry A, W, Z0, Z1
  kOrLists,              // the stored coefficient lists equal the recomputed ones
  kHiddenVector,         // the hidden-vector argument
  kOpenings,             // the four explicit openings
  kCommon,               // the common v11 check
};
// `basis`: the public basis of the statement's CRS seed and context.
[[nodiscard]] BindingCheck check_folded_cbit_binding_v10(const HiddenAmountStatement& statement, BitCommitments bits,
                                                         const BitnessAggregatedProofV7& bitness,
                                                         const FoldedCBitBindingProofV10& proof,
                                                         const Digest32& cbit_root, const PublicBitBasis& basis);
// The same, deriving the basis.
[[nodiscard]] BindingCheck check_folded_cbit_binding_v10(const HiddenAmountStatement& statement, BitCommitments bits,
                                                         const BitnessAggregatedProofV7& bitness,
                                                         const FoldedCBitBindingProofV10& proof,
                                                         const Digest32& cbit_root);
[[nodiscard]] inline bool verify_folded_cbit_binding_v10(const HiddenAmountStatement& statement, BitCommitments bits,
                                                         const BitnessAggregatedProofV7& bitness,
                                                         const FoldedCBitBindingProofV10& proof,
                                                         const Digest32& cbit_root) {
  return check_folded_cbit_binding_v10(statement, bits, bitness, proof, cbit_root) == BindingCheck::kAccepted;
}

}  // namespace murok::proofs::native
