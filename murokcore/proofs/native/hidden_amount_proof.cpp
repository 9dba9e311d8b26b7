/*
 * Verifies the proof of one hidden amount and computes the digests that close it. The verifier
 * runs from plain field comparisons through the commitments, the zero opening, the bitness proof
 * and the binding to the fold record and the closing digests, and returns at the first failure.
 * Later steps rely on earlier ones, for the number of bits and for the equality of the two
 * commitment copies, so their order matters. The balance and root digests stand apart from this
 * path and run over all amount proofs of a transfer.
 */
#include "murokcore/proofs/native/hidden_amount_proof.h"

#include <cassert>

#include "murokcore/lattice/hash_builder.h"
#include "murokcore/proofs/native/range_digest.h"

namespace murok::proofs::native {
namespace {

using lattice::le32_bytes;
using lattice::le64_bytes;

constexpr Digest32 kZeroDigest{};

// The view points at the caller's own byte, which is why the parameter is a reference. It must not
// outlive that byte, so pass a field of the statement or proof and not a value that has to be
// converted first.
common::ByteSpan role_byte(const std::uint8_t& role) { return common::ByteSpan(&role, 1); }

// AmountCheck::kStatement: the proof speaks of the amount it is checked as, carries an exact copy of
// its commitment and keeps both norm-bound parameters within their limits.
bool statement_matches(const RangeIpaMlweHiddenAmountProofV5& proof, std::uint8_t role, std::uint32_t index,
                       const MlweAmountCommitmentV5& commitment) {
  // The whole commitment is compared because later steps read different copies: the lattice checks
  // use the caller's commitment, while the opening and range digests hash the one inside the
  // proof. This equality makes both speak of the same amount.
  const MlweAmountCommitmentV5& copy = proof.commitment;
  return proof.role == role && proof.index == index && copy.role == role && copy.role == commitment.role &&
         copy.index == index && copy.index == commitment.index && copy.commitment == commitment.commitment &&
         copy.commitment_digest == commitment.commitment_digest && copy.crs_digest == commitment.crs_digest &&
         proof.value_norm_bound <= kValueNormBoundLimit && proof.blinding_norm_bound <= kBlindingNormBoundLimit;
}

AmountVerdict refuse(AmountCheck check, MurokErrorCode code = MUROK_MP_ERR_INVALID_PROOF) { return {check, code}; }

}  // namespace

MurokMerlinTranscript mlwe_hidden_amount_transcript(const HiddenAmountStatement& statement) {
  MurokMerlinTranscript t(kAmountTranscriptLabel);
  t.append_message("protocol", common::as_bytes(kAmountProtocolName));
  t.append_u32("version", kAmountProtocolVersion);
  t.append_message("role", role_byte(statement.role));
  t.append_u32("index", statement.index);
  t.append_message("commitment.bytes", lattice::image_array(statement.amount.commitment));
  t.append_message("commitment.digest", statement.amount.commitment_digest);
  t.append_message("crs.digest", statement.amount.crs_digest);
  // The CRS seed is appended under the label "asset.id". Merlin absorbs labels along with the
  // data, so renaming this one would change every challenge drawn afterwards.
  t.append_message("asset.id", statement.crs);
  t.append_message("context", statement.context);
  return t;
}

Digest32 limb_reconstruction_digest_from_bits(const HiddenAmountStatement& statement, BitCommitments bits) {
  // The assert is gone when NDEBUG is defined, and the loops below index up to bits[63], so the
  // caller must ensure the count. The verifier does so in its kBitCount step.
  assert(bits.size() == kAmountBits);
  lattice::DigestBuilder h;
  h.raw(common::as_bytes(kLimbReconstructionLabel));
  h.raw(role_byte(statement.role));
  h.u32(statement.index);
  h.raw(statement.amount.commitment_digest);
  h.raw(statement.crs);
  h.raw(statement.context);
  for (std::uint32_t limb = 0; limb < 4; ++limb) {
    h.u32(limb);
    // The bit number hashed is the one within the whole amount, not within the limb: limb 2 covers
    // bits 32 to 47.
    for (std::uint32_t bit = 16 * limb; bit < 16 * limb + 16; ++bit) {
      h.u32(bit);
      h.raw(bits[bit].commitment_digest);
    }
  }
  return h.finalize();
}

Digest32 hidden_amount_opening_commitment_digest(const RangeIpaMlweHiddenAmountProofV5& proof) {
  return range_ipa_hidden::digest_bytes(
      kNormBoundedOpeningLabel,
      {role_byte(proof.role), le32_bytes(proof.index), proof.commitment.commitment_digest, proof.commitment.crs_digest,
       proof.cbit_root, proof.final_commitment_digest, le64_bytes(proof.value_norm_bound),
       le64_bytes(proof.blinding_norm_bound)});
}

Digest32 hidden_amount_range_digest(const RangeIpaMlweHiddenAmountProofV5& proof) {
  // Hashes stored digests and recomputes none, so a prover must fill in the opening, bitness,
  // binding and limb digests first. The two norm bounds enter only through
  // opening_commitment_digest.
  return range_ipa_hidden::digest_bytes(
      kAmountProofDigestLabel,
      {role_byte(proof.role), le32_bytes(proof.index), proof.commitment.commitment_digest, proof.commitment.crs_digest,
       proof.cbit_root, proof.final_commitment_digest, proof.opening_commitment_digest, proof.bitness_digest,
       proof.folded_binding.binding_digest, proof.limb_reconstruction_digest,
       proof.reconstruction_opening.opening_digest});
}

Digest32 balance_mlwe_digest_v5(std::span<const RangeIpaMlweHiddenAmountProofV5> inputs,
                                std::span<const RangeIpaMlweHiddenAmountProofV5> outputs,
                                const RangeIpaMlweHiddenAmountProofV5& fee, const MlweZeroOpeningV5& balance_opening,
                                common::ByteSpan context) {
  lattice::DigestBuilder h;
  h.raw(common::as_bytes(kBalanceDigestLabel));
  // The digest follows the order of the spans, so whoever recomputes it needs the proofs in the
  // same order. An empty span adds no bytes.
  for (const auto& proof : inputs) h.raw(proof.commitment.commitment_digest);
  for (const auto& proof : outputs) h.raw(proof.commitment.commitment_digest);
  h.raw(fee.commitment.commitment_digest);
  h.raw(balance_opening.opening_digest);
  h.raw_image(balance_opening.mask_commitment);
  h.u64(balance_opening.challenge_tag);
  h.raw_image(balance_opening.witness_response);
  h.raw_image(balance_opening.error_response);
  h.raw(context);
  return h.finalize();
}

Digest32 ipa_root_digest_mlwe_v5(std::span<const RangeIpaMlweHiddenAmountProofV5> inputs,
                                 std::span<const RangeIpaMlweHiddenAmountProofV5> outputs,
                                 const RangeIpaMlweHiddenAmountProofV5& fee) {
  lattice::DigestBuilder h;
  h.raw(common::as_bytes(kIpaRootDigestLabel));
  // One helper for inputs, outputs and fee keeps the bytes taken per proof the same for all three:
  // range digest, then commitment digest.
  const auto absorb_proof = [&h](const RangeIpaMlweHiddenAmountProofV5& proof) {
    h.raw(proof.range_digest);
    h.raw(proof.commitment.commitment_digest);
  };
  for (const auto& proof : inputs) absorb_proof(proof);
  for (const auto& proof : outputs) absorb_proof(proof);
  absorb_proof(fee);
  return h.finalize();
}

bool verify_hidden_amount_fold_record(const HiddenAmountStatement& statement,
                                      const RangeIpaMlweHiddenAmountProofV5& proof) {
  // One transcript runs through all six rounds, so the challenge of round i depends on the
  // statement and on the layer digests of rounds 0 to i. A changed digest in round 2 therefore
  // alters the challenges from round 2 on.
  MurokMerlinTranscript transcript = mlwe_hidden_amount_transcript(statement);
  for (std::uint32_t round = 0; round < kFoldRounds; ++round) {
    const RangeFoldLayerV5& layer = proof.layers[round];
    transcript.append_u32(kFoldLayerMessage, round);
    transcript.append_message(kFoldLayerDigestMessage, layer.layer_digest);
    Digest32 challenge;
    // Drawn only after the round's digest has been appended; the other order would give a
    // challenge that does not depend on the layer it belongs to.
    transcript.challenge_bytes(kFoldChallengeLabel, challenge);
    // The widths must run 32, 16, 8, 4, 2, 1 for rounds 0 to 5, for example 32 >> 3 = 4 in round
    // 3.
    if (challenge != layer.challenge_seed || layer.remaining_len != (32u >> round) ||
        layer.accumulator_digest == kZeroDigest)
      return false;
  }
  return proof.cbit_root == proof.layers[0].layer_digest &&
         proof.layers[kFoldRounds - 1].accumulator_digest == proof.final_commitment_digest;
}

AmountVerdict check_mlwe_hidden_amount_proof(const RangeIpaMlweHiddenAmountProofV5& proof, std::uint8_t role,
                                             std::uint32_t index, const MlweAmountCommitmentV5& commitment,
                                             const PublicBitBasis& basis) {
  const lattice::SeedView crs = basis.crs().seed();
  const common::ByteSpan context = basis.crs().context();
  if (!statement_matches(proof, role, index, commitment)) return refuse(AmountCheck::kStatement);
  if (MurokErrorCode rc = lattice::mlwe_amount_commitment_validate_v5(commitment, crs, context); rc != MUROK_OK)
    return refuse(AmountCheck::kCommitment, rc);

  const std::vector<MlweAmountCommitmentV5>& bits = proof.bit_commitments;
  // Comes before the loop because the loop, and later the limb digest, index entries 0 to 63
  // without a bounds check.
  if (bits.size() != kAmountBits) return refuse(AmountCheck::kBitCount);
  for (std::uint32_t i = 0; i < kAmountBits; ++i) {
    // Position and stated index must agree because position i sets the weight 2^i: entry 5 counts
    // as 32, so two swapped bits are refused here.
    if (bits[i].role != lattice::kRolePublicBasis || bits[i].index != i) return refuse(AmountCheck::kBitCommitments);
    if (MurokErrorCode rc = lattice::mlwe_amount_commitment_validate_v5(bits[i], crs, context); rc != MUROK_OK)
      return refuse(AmountCheck::kBitCommitments, rc);
  }

  // amount = sum 2^i bit_i: C minus the weighted bit sum opens to zero.
  lattice::PolyVec<5> difference = commitment.commitment;
  // For an amount of 6, bits 1 and 2 are set and 6 - 2 - 4 leaves 0, which the opening must show.
  // This ties the amount to the bits but does not show that each bit is 0 or 1; the bitness proof
  // below does that.
  lattice::polyvec_sub_assign(difference, weighted_bit_commitment_sum(bits));
  if (MurokErrorCode rc = lattice::mlwe_verify_zero_opening_v5(basis.crs(), difference, proof.reconstruction_opening,
                                                               kReconstructionBound, kReconstructionBound);
      rc != MUROK_OK)
    return refuse(AmountCheck::kReconstruction, rc);

  const HiddenAmountStatement statement = amount_statement(basis, role, index, commitment);
  // The second comparison matters because the range digest hashes proof.bitness_digest, not the
  // bitness proof itself. Without it the closing digest could name a different proof from the one
  // checked here.
  if (check_bitness_aggregated_proof_v7(statement, bits, proof.bitness, basis) != BitnessCheck::kAccepted ||
      proof.bitness_digest != proof.bitness.digest)
    return refuse(AmountCheck::kBitness);
  if (check_folded_cbit_binding_v10(statement, bits, proof.bitness, proof.folded_binding, proof.cbit_root, basis) !=
      BindingCheck::kAccepted)
    return refuse(AmountCheck::kBinding);
  if (limb_reconstruction_digest_from_bits(statement, bits) != proof.limb_reconstruction_digest)
    return refuse(AmountCheck::kLimbDigest);
  if (!verify_hidden_amount_fold_record(statement, proof)) return refuse(AmountCheck::kFoldRecord);
  // Checked before the range digest, which takes the stored opening digest as an input. Once both
  // match, the range digest also covers the norm bounds.
  if (hidden_amount_opening_commitment_digest(proof) != proof.opening_commitment_digest)
    return refuse(AmountCheck::kOpeningDigest);
  if (hidden_amount_range_digest(proof) != proof.range_digest) return refuse(AmountCheck::kRangeDigest);
  return {};
}

MurokErrorCode verify_mlwe_hidden_amount_proof(const RangeIpaMlweHiddenAmountProofV5& proof, std::uint8_t role,
                                               std::uint32_t index, const MlweAmountCommitmentV5& commitment,
                                               lattice::SeedView crs, common::ByteSpan context) {
  // A proof of another amount is refused before the matrix and the basis are derived.
  if (!statement_matches(proof, role, index, commitment)) return MUROK_MP_ERR_INVALID_PROOF;
  // The basis is a temporary that lives until the end of this statement, long enough because only
  // the code is copied out. The name of the failed step is dropped; a caller that needs it, or has
  // several amounts under one seed and context, can build the basis once and call the check
  // function directly.
  return check_mlwe_hidden_amount_proof(proof, role, index, commitment, PublicBitBasis(crs, context)).code;
}

}  // namespace murok::proofs::native
