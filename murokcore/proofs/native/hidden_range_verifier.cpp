/*
 * Decides whether a hidden range proof holds for its public statement, stopping at the first
 * refusal. Each transfer entry first compares the counts and the two statement digests, because
 * later steps index the proof lists by the statement's counts. It then hands the inputs, outputs
 * and fee to an amount check, verifies the balance opening and compares the closing digests with
 * recomputed ones. The standard entries share one public basis across the amounts; the compact
 * amount check builds its own and has the signature needed to serve as the callback instead. The
 * code here keeps no state between calls.
 */
#include "murokcore/proofs/native/hidden_range_verifier.h"

#include <algorithm>

#include "murokcore/proofs/native/amount_threads.h"
#include "murokcore/proofs/native/hidden_range_transcript.h"
#include "murokcore/proofs/native/hidden_vector_ipa.h"
#include "murokcore/proofs/native/range_polyvec.h"

namespace murok::proofs::native {
namespace {

using lattice::kQ;
using lattice::kQMinus1;
using lattice::PolyVec;

// Shared by the mismatches found here, so the code alone does not tell a wrong count from a wrong
// digest. Codes from the commitment validation and the openings are returned as they are.
constexpr MurokErrorCode kRefused = MUROK_MP_ERR_INVALID_PROOF;

// f = +-g mod q.
bool equal_up_to_sign(std::uint64_t f, std::uint64_t g) {
  // Reducing first makes the comparison one of residues. With g = 5, f may be 5, q - 5 or q + 5.
  // With g = 0 the outer reduction turns q - 0 back into 0, so only multiples of q match.
  f %= kQ;
  g %= kQ;
  return f == g || f == (kQ - g) % kQ;
}

// Each coefficient equals its pair's c0 (zero branch) or c1 up to sign; 64 of each.
bool or_coefficients_match(std::span<const std::uint64_t> coefficients, std::span<const ChallengeSplit> pairs,
                           bool zero_branch) {
  // The sizes are tested first because the loop indexes both lists up to kAmountBits.
  if (coefficients.size() != kAmountBits || pairs.size() != kAmountBits) return false;
  for (std::size_t k = 0; k < kAmountBits; ++k)
    if (!equal_up_to_sign(coefficients[k], zero_branch ? pairs[k].c0 : pairs[k].c1)) return false;
  return true;
}

// The compact check's view of the bitness proof: 64 pairs in range, t0 and t1 reduced, the
// responses valid and their stored norms exact.
bool bitness_shape_holds(const BitnessAggregatedProofV7& b) {
  if (b.challenge_splits.size() != kAmountBits) return false;
  if (!lattice::validate_polyvec_coeff_domain(b.t0) || !lattice::validate_polyvec_coeff_domain(b.t1) ||
      !lattice::validate_polyvec_coeff_domain(b.z0) || !lattice::validate_polyvec_coeff_domain(b.e0) ||
      !lattice::validate_polyvec_coeff_domain(b.z1) || !lattice::validate_polyvec_coeff_domain(b.e1))
    return false;
  // Each stored norm must equal the larger of the two branches' norms. If z0 has norm 7 and z1 has
  // norm 9, witness_linf must be 9; a looser claim of 10 is refused as well.
  if (std::max(lattice::mlwe_polyvec_norm_inf(b.z0), lattice::mlwe_polyvec_norm_inf(b.z1)) != b.witness_linf ||
      std::max(lattice::mlwe_polyvec_norm_inf(b.e0), lattice::mlwe_polyvec_norm_inf(b.e1)) != b.error_linf)
    return false;
  return std::ranges::all_of(b.challenge_splits,
                             [](const ChallengeSplit& s) { return s.c0 <= kQMinus1 && s.c1 <= kQMinus1; });
}

// A*z + e = t + (carrier - basis), compared in constant time.
bool branch_relation_holds(const lattice::AmountCrs& crs, const PolyVec<6>& z, const PolyVec<5>& e,
                           const PolyVec<5>& t, const PolyVec<5>& carrier, const PolyVec<5>& basis) {
  // With carrier = sum c_k * C_k over the committed bit entries and basis = sum c_k * P_k over the
  // public commitments, the difference is sum c_k * (C_k - P_k). One equation therefore covers all
  // 64 bits without reading a single bit commitment.
  PolyVec<5> rhs = carrier;
  lattice::polyvec_sub_assign(rhs, basis);
  PolyVec<5> expected = t;
  lattice::polyvec_add_assign(expected, rhs);
  return lattice::polyvec_ct_eq(polyvec_linear_eval(z, e, crs), expected);
}

// The basis must belong to the commitment's own asset id and context, since its seed and context
// are what the commitment is validated against. The order matters: the carriers enter the branch
// relations only after they have been tied to the coefficients and to the committed vector.
MurokErrorCode check_compact_amount(const RangeIpaMlweHiddenAmountProofV5& proof, std::uint8_t role,
                                    std::uint32_t index, const MlweAmountCommitmentV5& commitment,
                                    const PublicBitBasis& basis) {
  // Ties the proof to its slot: one made for output 1 is refused at input 1 and at output 2.
  if (proof.role != role || proof.index != index) return kRefused;
  // From here on the commitment inside the proof and the public one are interchangeable.
  if (proof.commitment != commitment || proof.value_norm_bound > kValueNormBoundLimit ||
      proof.blinding_norm_bound > kBlindingNormBoundLimit)
    return kRefused;
  if (MurokErrorCode rc = lattice::mlwe_amount_commitment_validate_v5(commitment, basis.crs().seed(), basis.crs().context());
      rc != MUROK_OK)
    return rc;

  const FoldedCBitBindingProofV10& binding = proof.folded_binding;
  // The weighted carrier W stands for the sum of 2^i times bit entry i, so C - W opening to zero
  // means the amount equals its bits; amount 5 needs bits 0 and 2, as 1 + 4. W is only a claimed
  // value at this point, and the hidden-vector argument below ties it to the vector.
  PolyVec<5> difference = commitment.commitment;
  lattice::polyvec_sub_assign(difference, binding.weighted_carrier);
  if (MurokErrorCode rc = lattice::mlwe_verify_zero_opening_v5(basis.crs(), difference, proof.reconstruction_opening,
                                                               kReconstructionBound, kReconstructionBound);
      rc != MUROK_OK)
    return rc;

  const BitnessAggregatedProofV7& bitness = proof.bitness;
  if (!bitness_shape_holds(bitness)) return kRefused;
  // The basis carriers are summed from these lists next, so the lists must first agree with the
  // challenge splits.
  if (!or_coefficients_match(binding.or_zero_coefficients, bitness.challenge_splits, true) ||
      !or_coefficients_match(binding.or_one_coefficients, bitness.challenge_splits, false))
    return kRefused;
  // The carriers are recomputed from the public basis rather than taken from the proof. An empty
  // result is refused like a mismatch.
  const std::optional<BasisCarriers> carriers =
      folded_cbit_basis_aggregate_from_coefficients_v13(binding.or_zero_coefficients, binding.or_one_coefficients, basis);
  if (!carriers || carriers->zero != binding.basis_zero_carrier || carriers->one != binding.basis_one_carrier)
    return kRefused;

  const HiddenAmountStatement statement = amount_statement(basis, role, index, commitment);
  // The argument ties the weighted and both or-carriers to the vector root; the common check runs
  // only if it accepts.
  if (!verify_cbit_hidden_vector_ipa_v13(statement, bitness, binding, proof.cbit_root) ||
      check_folded_cbit_common_v11(statement, bitness, binding, proof.cbit_root, basis.crs()) !=
          CommonBindingCheck::kAccepted)
    return kRefused;
  if (!branch_relation_holds(basis.crs(), bitness.z0, bitness.e0, bitness.t0, binding.or_zero_carrier,
                             binding.basis_zero_carrier) ||
      !branch_relation_holds(basis.crs(), bitness.z1, bitness.e1, bitness.t1, binding.or_one_carrier,
                             binding.basis_one_carrier))
    return kRefused;
  // This is the same digest from which the vector check derives eta, so the amount proof must
  // carry an identical copy.
  if (proof.bitness_digest != bitness.digest) return kRefused;
  if (!verify_hidden_amount_fold_record(statement, proof)) return kRefused;
  if (hidden_amount_opening_commitment_digest(proof) != proof.opening_commitment_digest ||
      hidden_amount_range_digest(proof) != proof.range_digest)
    return kRefused;
  return MUROK_OK;
}

// The shape of the proof against the statement, and the two statement digests.
MurokErrorCode check_statement(const NativeRangeIpaMlweHiddenPublicV5& statement,
                               const NativeRangeIpaMlweHiddenProofV5& proof, common::ByteSpan context) {
  // An empty side is a fault of the statement, not of the proof, hence the different code.
  if (statement.n_in == 0 || statement.n_out == 0) return MUROK_MP_ERR_INVALID_ARG;
  if (proof.input_proofs.size() != statement.n_in || proof.output_proofs.size() != statement.n_out) return kRefused;
  // The extra one is the fee, and the sum is taken in 64 bits: 2 inputs and 3 outputs require an
  // amount_count of 6 and 6 commitments.
  const std::uint64_t amount_count = std::uint64_t{statement.n_in} + statement.n_out + 1;
  if (proof.amount_count != amount_count || statement.commitments.size() != amount_count) return kRefused;
  if (range_context_digest(context) != statement.context_digest) return kRefused;
  if (lattice::mlwe_amount_crs_digest(statement.asset_id, context) != statement.crs_digest) return kRefused;
  return MUROK_OK;
}

}  // namespace

std::optional<BasisCarriers> folded_cbit_basis_aggregate_from_coefficients_v13(std::span<const std::uint64_t> a,
                                                                               std::span<const std::uint64_t> b,
                                                                               const PublicBitBasis& basis) {
  // The loop reads 64 entries of each list, so any other length yields no carriers instead of an
  // out-of-range read.
  if (a.size() != kAmountBits || b.size() != kAmountBits) return std::nullopt;
  BasisCarriers out;
  for (std::uint32_t k = 0; k < kAmountBits; ++k) {
    // The reduction gives equal residues equal carriers: a[k] = q + 5 adds 5 * P0_k, and q - 5
    // adds -5 * P0_k.
    lattice::polyvec_mul_add_assign(out.zero, basis.commitment(k, 0), a[k] % kQ);
    lattice::polyvec_mul_add_assign(out.one, basis.commitment(k, 1), b[k] % kQ);
  }
  return out;
}

namespace {

// Every amount, the balance opening under `crs` (the asset id's matrix), the closing digests.
// REQUIRES: the statement's shape checked.
MurokErrorCode verify_amounts_and_closing(const NativeRangeIpaMlweHiddenPublicV5& statement,
                                          const NativeRangeIpaMlweHiddenProofV5& proof, common::ByteSpan context,
                                          const AmountVerifier& verify_amount, const lattice::AmountCrs& crs) {
  const lattice::SeedView asset_id = statement.asset_id;
  // The inputs, the outputs, then the fee: the first failing amount in that order answers.
  const std::size_t n_in = statement.n_in, n_out = statement.n_out;
  // Maps one running number to a role and an index within that role. With 2 inputs and 3 outputs,
  // 0 and 1 are inputs 0 and 1, 2 to 4 are outputs 0 to 2, and 5 is the fee with index 0. Calls
  // may overlap on several threads, so the body only reads what it captures.
  const auto check = [&](std::size_t a) -> MurokErrorCode {
    if (a < n_in) {
      return verify_amount(proof.input_proofs[a], lattice::kRoleInput, std::uint32_t(a), statement.commitments[a],
                           asset_id, context);
    }
    if (a < n_in + n_out) {
      return verify_amount(proof.output_proofs[a - n_in], lattice::kRoleOutput, std::uint32_t(a - n_in),
                           statement.commitments[a], asset_id, context);
    }
    return verify_amount(proof.fee_proof, lattice::kRoleFee, 0, statement.fee_commitment(), asset_id, context);
  };
  if (MurokErrorCode rc = for_each_amount(n_in + n_out + 1, check); rc != MUROK_OK) return rc;

  if (MurokErrorCode rc =
          lattice::mlwe_verify_balance_opening_v5(crs, statement.input_commitments(), statement.output_commitments(),
                                                  statement.fee_commitment(), proof.balance_opening);
      rc != MUROK_OK)
    return rc;

  // The right-hand sides are the proof's stored digests, and the left-hand ones are obtained
  // afresh. The transcript digest covers the whole statement and proof and is compared last.
  if (balance_mlwe_digest_v5(proof.input_proofs, proof.output_proofs, proof.fee_proof, proof.balance_opening,
                             context) != proof.balance_digest ||
      ipa_root_digest_mlwe_v5(proof.input_proofs, proof.output_proofs, proof.fee_proof) != proof.ipa_root_digest ||
      native_range_ipa_mlwe_hidden_soundness_profile_digest_v5() != proof.soundness_profile_digest ||
      native_range_ipa_mlwe_hidden_transcript_digest_v5(statement, proof, context) != proof.transcript_digest)
    return kRefused;
  return MUROK_OK;
}

MurokErrorCode check_standard_amount(const RangeIpaMlweHiddenAmountProofV5& amount, std::uint8_t role,
                                     std::uint32_t index, const MlweAmountCommitmentV5& commitment,
                                     const PublicBitBasis& basis) {
  return check_mlwe_hidden_amount_proof(amount, role, index, commitment, basis).code;
}

// The verification of a statement whose shape has passed, every amount checked against one basis.
MurokErrorCode verify_with_basis(const NativeRangeIpaMlweHiddenPublicV5& statement,
                                 const NativeRangeIpaMlweHiddenProofV5& proof, common::ByteSpan context,
                                 const PublicBitBasis& basis) {
  // The lambda ignores the asset id and context it is given because the basis already embodies
  // them. The balance opening uses the matrix of that same basis, so amounts and balance are
  // checked under one matrix.
  return verify_amounts_and_closing(
      statement, proof, context,
      [&basis](const RangeIpaMlweHiddenAmountProofV5& amount, std::uint8_t role, std::uint32_t index,
               const MlweAmountCommitmentV5& commitment, lattice::SeedView, common::ByteSpan) {
        return check_standard_amount(amount, role, index, commitment, basis);
      },
      basis.crs());
}

}  // namespace

// The callback receives the asset id and context and must derive what it needs from them; the
// matrix derived here serves the balance opening. It must hold a callable, since calling an empty
// std::function throws.
MurokErrorCode verify_native_range_ipa_mlwe_hidden_proof_with_amount_verifier_v12(
    const NativeRangeIpaMlweHiddenPublicV5& statement, const NativeRangeIpaMlweHiddenProofV5& proof,
    common::ByteSpan context, const AmountVerifier& verify_amount) {
  if (MurokErrorCode rc = check_statement(statement, proof, context); rc != MUROK_OK) return rc;
  return verify_amounts_and_closing(statement, proof, context, verify_amount,
                                    lattice::AmountCrs::derive(statement.asset_id, context));
}

// The temporary basis lives until the whole return expression has been evaluated, so the reference
// stays valid throughout the call.
MurokErrorCode verify_native_range_ipa_mlwe_hidden_proof_v5(const NativeRangeIpaMlweHiddenPublicV5& statement,
                                                            const NativeRangeIpaMlweHiddenProofV5& proof,
                                                            common::ByteSpan context) {
  if (MurokErrorCode rc = check_statement(statement, proof, context); rc != MUROK_OK) return rc;
  // Built only once the statement's shape has passed.
  return verify_with_basis(statement, proof, context, PublicBitBasis(statement.asset_id, context));
}

// The caller must supply a basis for this statement's asset id and context; check_statement
// compares the statement with the context and does not look at the basis.
MurokErrorCode verify_native_range_ipa_mlwe_hidden_proof_v5(const NativeRangeIpaMlweHiddenPublicV5& statement,
                                                            const NativeRangeIpaMlweHiddenProofV5& proof,
                                                            common::ByteSpan context, const PublicBitBasis& basis) {
  if (MurokErrorCode rc = check_statement(statement, proof, context); rc != MUROK_OK) return rc;
  return verify_with_basis(statement, proof, context, basis);
}

// Each call derives a whole basis. Used as the callback for 2 inputs, 3 outputs and the fee, it
// derives six.
MurokErrorCode verify_mlwe_hidden_amount_proof_compact_v11(const RangeIpaMlweHiddenAmountProofV5& proof,
                                                           std::uint8_t role, std::uint32_t index,
                                                           const MlweAmountCommitmentV5& commitment,
                                                           lattice::SeedView asset_id, common::ByteSpan context) {
  return check_compact_amount(proof, role, index, commitment, PublicBitBasis(asset_id, context));
}

}  // namespace murok::proofs::native
