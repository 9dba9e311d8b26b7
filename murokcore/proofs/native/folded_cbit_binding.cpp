/*
 * Recomputes the linear combinations of a hidden amount's bit commitments and checks a stored
 * proof against them. The full check hashes the bit weights once, rebuilds all six carriers from
 * the explicit bits, then verifies the vector root, the coefficient lists, the hidden-vector
 * argument and the four openings, and ends with the common check. The common check needs no bits:
 * it works from the stored carriers, rederives gamma from their digests and tests the super
 * opening. Both stop at the first failure, and later steps rely on what earlier ones established,
 * so their order matters.
 */
#include "murokcore/proofs/native/folded_cbit_binding.h"

#include "murokcore/lattice/hash_builder.h"
#include "murokcore/proofs/native/cbit_vector.h"
#include "murokcore/proofs/native/hidden_vector_ipa.h"
#include "murokcore/proofs/native/range_digest.h"
#include "murokcore/proofs/native/range_polyvec.h"
#include "murokcore/proofs/transcript.h"

namespace murok::proofs::native {
namespace {

namespace vc = lattice::vector_commitment;
using lattice::kQMinus1;

// The loops below index the bits and the pairs by i < kAmountBits without a bounds check, so both
// counts must be exact before any of them runs. The overloads that take ready-made weights do not
// call this and leave it to their caller.
bool counts_fit(BitCommitments bits, const BitnessAggregatedProofV7& bitness) {
  return bits.size() == kAmountBits && bitness.challenge_splits.size() == kAmountBits;
}

// acc <- acc + x * v with the validating operations.
void add_scaled(PolyVec<5>& acc, const PolyVec<5>& v, std::uint64_t x) {
  lattice::polyvec_mul_add_assign(acc, v, x);
}

// Covers only the four carriers that enter the super target; the basis carriers are tested
// separately, together with z and e.
bool carriers_reduced(const FoldedCBitBindingProofV10& p) {
  return lattice::validate_polyvec_coeff_domain(p.algebraic_root_carrier) &&
         lattice::validate_polyvec_coeff_domain(p.weighted_carrier) &&
         lattice::validate_polyvec_coeff_domain(p.or_zero_carrier) &&
         lattice::validate_polyvec_coeff_domain(p.or_one_carrier);
}

}  // namespace

void release_folded_cbit_binding(FoldedCBitBindingProofV10& proof) {
  // Swapping with an empty temporary hands the storage to that temporary, which frees it at the
  // end of the statement; clear() would empty the list but keep its capacity.
  std::vector<std::uint64_t>().swap(proof.or_zero_coefficients);
  std::vector<std::uint64_t>().swap(proof.or_one_coefficients);
  std::vector<Digest32>().swap(proof.hidden_vector_ipa.coefficient_digests);
  std::vector<Digest32>().swap(proof.hidden_vector_ipa.value_digests);
  std::vector<lattice::vector_commitment::LatticeVectorIpaRoundV13>().swap(proof.hidden_vector_ipa.rounds);
}

std::optional<FoldedCarriers> folded_cbit_carriers_v10(const HiddenAmountStatement& statement, BitCommitments bits,
                                                       const BitnessAggregatedProofV7& bitness) {
  // The counts come first because the overload called next indexes 64 bits and 64 pairs unchecked.
  if (!counts_fit(bits, bitness)) return std::nullopt;
  return folded_cbit_carriers_v10(bits, bitness, bitness_aggregation_weights_v7(bitness.t_seed, statement, bits));
}

// One pass over the bits builds all three sums. The weights must come from the same t_seed,
// statement and bits as the proof, or Z0 and Z1 will not match the stored carriers.
std::optional<FoldedCarriers> folded_cbit_carriers_v10(BitCommitments bits, const BitnessAggregatedProofV7& bitness,
                                                       const BitnessWeights& weights) {
  FoldedCarriers out;
  // Doubling with add_mod keeps the power below q: at i = 27 it is 134217728, and the next is
  // 268435456 - 167772161 = 100663295. These are the entries of the weighted coefficient list,
  // which the opening of W is later checked against.
  std::uint64_t power_of_two = 1;
  for (std::uint32_t i = 0; i < kAmountBits; ++i) {
    const auto [c0, c1] = bitness.challenge_splits[i];
    // A value of q or more is refused, not reduced, so c0 = q does not pass as another spelling of
    // 0. One bad pair discards the sums made so far.
    if (c0 > kQMinus1 || c1 > kQMinus1) return std::nullopt;
    const std::uint64_t s = weights[i];
    add_scaled(out.weighted, bits[i].commitment, power_of_two);
    // The weight and the challenge are multiplied first, so each bit costs one scaling per
    // carrier. A weight of q - 1 acts as -1: with c0 = 5 the factor is q - 5 = 167772156, which
    // subtracts 5 times the commitment.
    add_scaled(out.or_zero, bits[i].commitment, lattice::mul_mod(s, c0));
    add_scaled(out.or_one, bits[i].commitment, lattice::mul_mod(s, c1));
    power_of_two = lattice::add_mod(power_of_two, power_of_two);
  }
  return out;
}

std::optional<BasisCarriers> folded_cbit_basis_aggregate_carriers_v11(const HiddenAmountStatement& statement,
                                                                      const BitnessAggregatedProofV7& bitness,
                                                                      BitCommitments bits, const PublicBitBasis& basis) {
  if (!counts_fit(bits, bitness)) return std::nullopt;
  return folded_cbit_basis_aggregate_carriers_v11(bitness, bitness_aggregation_weights_v7(bitness.t_seed, statement, bits),
                                                  basis);
}

// Nothing in here can refuse, hence the plain return type. The caller must already have checked
// that there are 64 pairs.
BasisCarriers folded_cbit_basis_aggregate_carriers_v11(const BitnessAggregatedProofV7& bitness,
                                                       const BitnessWeights& weights, const PublicBitBasis& basis) {
  BasisCarriers out;
  for (std::uint32_t i = 0; i < kAmountBits; ++i) {
    const auto [c0, c1] = bitness.challenge_splits[i];
    const std::uint64_t s = weights[i];
    // Unlike the carriers over the bits, a pair value of q + 5 counts as 5 here. In the full check
    // this makes no difference, since out-of-range pairs have already been refused by then.
    add_scaled(out.zero, basis.commitment(i, 0), lattice::mul_mod(s, lattice::barrett_reduce(c0)));
    add_scaled(out.one, basis.commitment(i, 1), lattice::mul_mod(s, lattice::barrett_reduce(c1)));
  }
  return out;
}

std::optional<BasisCarriers> folded_cbit_basis_aggregate_carriers_v11(const HiddenAmountStatement& statement,
                                                                      const BitnessAggregatedProofV7& bitness,
                                                                      BitCommitments bits) {
  // Repeats the test of the overload below so that a wrong count returns before the public basis
  // is derived.
  if (!counts_fit(bits, bitness)) return std::nullopt;
  return folded_cbit_basis_aggregate_carriers_v11(statement, bitness, bits,
                                                  PublicBitBasis(statement.crs, statement.context));
}

// Builds the powers as it goes: eta = 3 gives the factors 1, 3, 9, 27. They must stay equal to
// cbit_algebraic_coefficients_v12, because the opening of A is verified against that list. Any
// number of bits is accepted, and none leaves the starting value.
PolyVec<5> folded_cbit_algebraic_root_carrier_v11(BitCommitments bits, std::uint64_t eta) {
  PolyVec<5> a;
  std::uint64_t power = 1;
  for (const MlweAmountCommitmentV5& bit : bits) {
    add_scaled(a, bit.commitment, power);
    // eta is reduced before the product, so q + 3 gives the same carrier as 3.
    power = lattice::mul_mod(power, lattice::barrett_reduce(eta));
  }
  return a;
}

// The label goes into the hash with the coefficients, so a digest made for one carrier role does
// not serve for another with the same coefficients.
Digest32 folded_cbit_carrier_digest_v10(std::string_view label, const PolyVec<5>& carrier) {
  return range_ipa_hidden::digest_bytes(label, {lattice::image_array(carrier)});
}

// The digests of W, Z0 and Z1 are inputs, so those carriers must be final before gamma exists;
// changing one of them afterwards calls for a new gamma, and with it a new cross digest and super
// opening.
std::uint64_t folded_cbit_gamma_v10(const HiddenAmountStatement& statement, const Digest32& bitness_digest,
                                    const Digest32& weighted_digest, const Digest32& or_zero_digest,
                                    const Digest32& or_one_digest, const Digest32& cbit_root) {
  const Digest32 d = range_ipa_hidden::digest_bytes(
      kGammaLabel, {common::ByteSpan(&statement.role, 1), lattice::le32_bytes(statement.index),
                    statement.amount.commitment_digest, statement.amount.crs_digest, bitness_digest, cbit_root,
                    weighted_digest, or_zero_digest, or_one_digest, statement.crs, statement.context});
  // The second step maps the digest into [1, q - 1]. Zero has to be excluded: with gamma = 0 the
  // super target would shrink to A alone and say nothing about the other three carriers.
  return hash_to_nonzero_scalar_fq(kGammaRejectionLabel, {d});
}

// Leaves A out, which makes the super target equal to A + gamma times this value. With gamma = 2
// this is W + 2 Z0 + 4 Z1, and the super target is A + 2 W + 4 Z0 + 8 Z1.
PolyVec<5> folded_cbit_cross_carrier_v10(const FoldedCBitBindingProofV10& proof, std::uint64_t gamma) {
  PolyVec<5> x = proof.weighted_carrier;
  add_scaled(x, proof.or_zero_carrier, gamma);
  add_scaled(x, proof.or_one_carrier, lattice::mul_mod(gamma, gamma));
  return x;
}

// Each carrier gets its own power of gamma, so one opening can speak for all four. The order A, W,
// Z0, Z1 is fixed: swapping two carriers changes the target.
PolyVec<5> folded_cbit_super_target_v11(const FoldedCBitBindingProofV10& proof, std::uint64_t gamma) {
  const std::uint64_t gamma2 = lattice::mul_mod(gamma, gamma);
  PolyVec<5> target = proof.algebraic_root_carrier;
  add_scaled(target, proof.weighted_carrier, gamma);
  add_scaled(target, proof.or_zero_carrier, gamma2);
  add_scaled(target, proof.or_one_carrier, lattice::mul_mod(gamma, gamma2));
  return target;
}

Digest32 folded_cbit_challenge_splits_digest_v11(std::span<const ChallengeSplit> pairs) {
  lattice::DigestBuilder h;
  h.raw(common::as_bytes(kChallengeSplitsDigestLabel));
  // The count goes in ahead of the pairs, so lists of different lengths differ from the first
  // hashed number on.
  h.u64(pairs.size());
  for (const ChallengeSplit& pair : pairs) {
    // Hashed as stored, without reduction: q + 5 and 5 give different digests even though the
    // basis carriers treat them alike.
    h.u64(pair.c0);
    h.u64(pair.c1);
  }
  return h.finalize();
}

Digest32 folded_cbit_super_opening_digest_v11(const FoldedCBitBindingProofV10& proof, lattice::SeedView crs,
                                              common::ByteSpan context) {
  return range_ipa_hidden::digest_bytes(
      kSuperOpeningLabel,
      {lattice::image_array(proof.super_opening_witness), lattice::image_array(proof.super_opening_error),
       lattice::le64_bytes(proof.witness_linf), lattice::le64_bytes(proof.error_linf), crs, context});
}

// Takes the carriers in through their stored digests, not their coefficients, so it binds them
// only once those digests have been recomputed. That is why the common check compares it last. The
// order of the parts is part of the result, and binding_digest itself is not among them.
Digest32 folded_cbit_binding_digest_v10(const HiddenAmountStatement& statement, const BitnessAggregatedProofV7& bitness,
                                        const FoldedCBitBindingProofV10& proof, const Digest32& cbit_root) {
  const VectorCommitmentRootV12& root = proof.vector_root;
  return range_ipa_hidden::digest_bytes(
      kBindingDigestLabel,
      {common::ByteSpan(&statement.role, 1), lattice::le32_bytes(statement.index), statement.amount.commitment_digest,
       statement.amount.crs_digest, bitness.digest, folded_cbit_challenge_splits_digest_v11(bitness.challenge_splits),
       cbit_root, lattice::le64_bytes(proof.gamma), proof.algebraic_root_digest, proof.weighted_digest,
       proof.or_zero_digest, proof.or_one_digest, proof.basis_zero_digest, proof.basis_one_digest, root.root_digest,
       root.vector_digest, root.root_crs_digest, proof.algebraic_opening.opening_digest,
       proof.weighted_opening.opening_digest, proof.or_zero_opening.opening_digest,
       proof.or_one_opening.opening_digest,
       folded_cbit_coefficients_digest_v13(proof.or_zero_coefficients, kOrZeroListLabel),
       folded_cbit_coefficients_digest_v13(proof.or_one_coefficients, kOrOneListLabel),
       proof.hidden_vector_ipa.proof_digest, proof.cross_digest, proof.super_opening_digest,
       lattice::le64_bytes(proof.witness_linf), lattice::le64_bytes(proof.error_linf), statement.crs,
       statement.context});
}

CommonBindingCheck check_folded_cbit_common_v11(const HiddenAmountStatement& statement,
                                                const BitnessAggregatedProofV7& bitness,
                                                const FoldedCBitBindingProofV10& proof, const Digest32& cbit_root) {
  // The matrix is needed only for the super opening but is derived on every call, before any check
  // has run; a caller that already holds it should use the other overload.
  return check_folded_cbit_common_v11(statement, bitness, proof, cbit_root,
                                      lattice::AmountCrs::derive(statement.crs, statement.context));
}

CommonBindingCheck check_folded_cbit_common_v11(const HiddenAmountStatement& statement,
                                                const BitnessAggregatedProofV7& bitness,
                                                const FoldedCBitBindingProofV10& proof, const Digest32& cbit_root,
                                                const lattice::AmountCrs& crs) {
  // Domains come first, as every later step hashes these coefficients or computes with them.
  if (!carriers_reduced(proof)) return CommonBindingCheck::kCarrierDomain;
  if (!lattice::validate_polyvec_coeff_domain(proof.basis_zero_carrier) ||
      !lattice::validate_polyvec_coeff_domain(proof.basis_one_carrier) ||
      !lattice::validate_polyvec_coeff_domain(proof.super_opening_witness) ||
      !lattice::validate_polyvec_coeff_domain(proof.super_opening_error))
    return CommonBindingCheck::kOpeningDomain;

  const Digest32 algebraic = folded_cbit_carrier_digest_v10(kAlgebraicRootCarrierLabel, proof.algebraic_root_carrier);
  const Digest32 weighted = folded_cbit_carrier_digest_v10(kWeightedCarrierLabel, proof.weighted_carrier);
  const Digest32 or_zero = folded_cbit_carrier_digest_v10(kOrZeroCarrierLabel, proof.or_zero_carrier);
  const Digest32 or_one = folded_cbit_carrier_digest_v10(kOrOneCarrierLabel, proof.or_one_carrier);
  const Digest32 basis_zero = folded_cbit_carrier_digest_v10(kBasisZeroCarrierLabel, proof.basis_zero_carrier);
  const Digest32 basis_one = folded_cbit_carrier_digest_v10(kBasisOneCarrierLabel, proof.basis_one_carrier);
  // Uses the digests just recomputed, not the stored ones, so gamma follows from the carriers
  // themselves.
  const std::uint64_t gamma = folded_cbit_gamma_v10(statement, bitness.digest, weighted, or_zero, or_one, cbit_root);
  // From here on the stored gamma and carrier digests are known to equal the recomputed ones,
  // which the binding digest below depends on.
  if (gamma != proof.gamma || algebraic != proof.algebraic_root_digest || weighted != proof.weighted_digest ||
      or_zero != proof.or_zero_digest || or_one != proof.or_one_digest || basis_zero != proof.basis_zero_digest ||
      basis_one != proof.basis_one_digest)
    return CommonBindingCheck::kCarrierDigests;

  // The proof stores only the digest of the cross carrier, so the carrier is rebuilt from W, Z0
  // and Z1 to compare.
  if (folded_cbit_carrier_digest_v10(kCrossCarrierLabel, folded_cbit_cross_carrier_v10(proof, gamma)) !=
      proof.cross_digest)
    return CommonBindingCheck::kCrossDigest;
  // The stated norms must be exact, not merely upper bounds, as both digests below take them in.
  if (lattice::mlwe_polyvec_norm_inf(proof.super_opening_witness) != proof.witness_linf ||
      lattice::mlwe_polyvec_norm_inf(proof.super_opening_error) != proof.error_linf)
    return CommonBindingCheck::kNorms;
  // The evaluation is linear, so a single z and e can open the whole combination: the right side
  // is built from the stored carriers, whose digests have already fixed gamma.
  if (!lattice::polyvec_ct_eq(polyvec_linear_eval(proof.super_opening_witness, proof.super_opening_error, crs),
                              folded_cbit_super_target_v11(proof, gamma)))
    return CommonBindingCheck::kSuperOpening;
  // Must precede the binding digest, which takes this digest in as stored.
  if (folded_cbit_super_opening_digest_v11(proof, statement.crs, statement.context) != proof.super_opening_digest)
    return CommonBindingCheck::kSuperDigest;
  if (folded_cbit_binding_digest_v10(statement, bitness, proof, cbit_root) != proof.binding_digest)
    return CommonBindingCheck::kBindingDigest;
  return CommonBindingCheck::kAccepted;
}

BindingCheck check_folded_cbit_binding_v10(const HiddenAmountStatement& statement, BitCommitments bits,
                                           const BitnessAggregatedProofV7& bitness,
                                           const FoldedCBitBindingProofV10& proof, const Digest32& cbit_root) {
  return check_folded_cbit_binding_v10(statement, bits, bitness, proof, cbit_root,
                                       PublicBitBasis(statement.crs, statement.context));
}

BindingCheck check_folded_cbit_binding_v10(const HiddenAmountStatement& statement, BitCommitments bits,
                                           const BitnessAggregatedProofV7& bitness,
                                           const FoldedCBitBindingProofV10& proof, const Digest32& cbit_root,
                                           const PublicBitBasis& public_basis) {
  // Too few bits or pairs gets the same result as a pair out of range, because in both cases no
  // carriers can be formed.
  if (!counts_fit(bits, bitness)) return BindingCheck::kCarriersUnavailable;
  // Every step below weighs the bits the same way: the weights are hashed once.
  const BitnessWeights weights = bitness_aggregation_weights_v7(bitness.t_seed, statement, bits);
  const std::optional<FoldedCarriers> carriers = folded_cbit_carriers_v10(bits, bitness, weights);
  if (!carriers) return BindingCheck::kCarriersUnavailable;
  // No count check is needed here: the counts were tested above, and the pairs are known to be in
  // range.
  const BasisCarriers basis = folded_cbit_basis_aggregate_carriers_v11(bitness, weights, public_basis);

  // The proof has no field for eta; it is rederived here and must be the same value for the
  // carrier A and for the algebraic list further down.
  const std::uint64_t eta = folded_cbit_eta_v11(statement, bitness.digest, cbit_root);
  const PolyVec<5> algebraic = folded_cbit_algebraic_root_carrier_v11(bits, eta);
  // Exact comparison of all six. After it the stored carriers can stand in for the recomputed
  // ones, as the opening values and the common check do below.
  if (proof.weighted_carrier != carriers->weighted || proof.or_zero_carrier != carriers->or_zero ||
      proof.or_one_carrier != carriers->or_one || proof.basis_zero_carrier != basis.zero ||
      proof.basis_one_carrier != basis.one || proof.algebraic_root_carrier != algebraic)
    return BindingCheck::kCarriers;

  // Public data, kept by the thread so that each amount copies them into memory already touched.
  thread_local std::vector<PolyVec<5>> values;
  // Overwrites what the previous amount on this thread left behind. The list must then stay
  // unchanged until the last opening is verified, since the root and all four openings are checked
  // over the same values.
  cbit_polyvec_values(bits, values);
  const vc::CommitmentStatement commitment = cbit_commitment_statement(statement);
  // Verified once here; the openings below are checked against it without deriving it again.
  if (vc::verify_polyvec_vector_root_explicit_v12(values, proof.vector_root, commitment) != MUROK_OK)
    return BindingCheck::kVectorRoot;

  const std::vector<std::uint64_t> algebraic_list = cbit_algebraic_coefficients_v12(eta);
  const std::vector<std::uint64_t> weighted_list = cbit_weighted_coefficients_v12();
  // These lists use the same weights and pairs as Z0 and Z1, so entry i is exactly the factor that
  // scaled bit i in the carrier. The 64 pairs this overload requires were established at the top.
  const std::vector<std::uint64_t> or_zero_list = cbit_or_coefficients_v12(bitness, weights, true);
  const std::vector<std::uint64_t> or_one_list = cbit_or_coefficients_v12(bitness, weights, false);

  // Ties each opening to its carrier; without it an opening could verify for some other value and
  // prove nothing about the carrier.
  if (proof.algebraic_opening.value != proof.algebraic_root_carrier ||
      proof.weighted_opening.value != proof.weighted_carrier || proof.or_zero_opening.value != proof.or_zero_carrier ||
      proof.or_one_opening.value != proof.or_one_carrier)
    return BindingCheck::kOpeningValues;
  // The stored lists feed the binding digest, so they must equal the recomputed ones before that
  // digest is compared. The openings below use the recomputed lists.
  if (proof.or_zero_coefficients != or_zero_list || proof.or_one_coefficients != or_one_list)
    return BindingCheck::kOrLists;
  if (!verify_cbit_hidden_vector_ipa_v13(statement, bitness, proof, cbit_root)) return BindingCheck::kHiddenVector;

  // Holds references only, which works because the lists and the proof outlive the loop.
  struct Opening {
    const std::vector<std::uint64_t>& form;
    const VectorLinearOpeningV12& opening;
    std::string_view label;
  };
  // Each row keeps a form, its opening and its label together. The labels are the v12 opening
  // labels, not the v10 and v11 ones used for the carrier digests, and mixing them up makes the
  // verification fail.
  for (const Opening& o : {Opening{algebraic_list, proof.algebraic_opening, kAlgebraicOpeningLabel},
                           Opening{weighted_list, proof.weighted_opening, kWeightedOpeningLabel},
                           Opening{or_zero_list, proof.or_zero_opening, kOrZeroOpeningLabel},
                           Opening{or_one_list, proof.or_one_opening, kOrOneOpeningLabel}})
    if (vc::verify_polyvec_linear_opening_of_verified_root_v12(values, o.form, proof.vector_root, o.opening, o.label,
                                                               commitment) != MUROK_OK)
      return BindingCheck::kOpenings;

  // Takes the matrix from the public basis instead of deriving it again. Whichever common check
  // fails, the caller sees only kCommon; call the common check directly to learn which one it was.
  if (check_folded_cbit_common_v11(statement, bitness, proof, cbit_root, public_basis.crs()) !=
      CommonBindingCheck::kAccepted)
    return BindingCheck::kCommon;
  return BindingCheck::kAccepted;
}

}  // namespace murok::proofs::native
