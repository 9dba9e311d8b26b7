/*
 * Condenses a statement, its proof and the caller's context into one transcript digest, and
 * computes the digest of the soundness profile. The transcript takes fixed protocol values, the
 * statement, one node for each input, output and fee proof, and then the balance part, before the
 * digest is drawn from it. Labels, order and integer widths all shape the result, so changing one
 * gives the same transfer a different digest. The proof's other digests must be final before the
 * call; its transcript_digest is the result and is not absorbed.
 */
#include "murokcore/proofs/native/hidden_range_transcript.h"

#include "murokcore/lattice/hash_builder.h"
#include "murokcore/proofs/native/hidden_range_profile.h"
#include "murokcore/proofs/profiles.h"
#include "murokcore/proofs/transcript_dag.h"

namespace murok::proofs::native {

// Absorbs an amount proof through its digests and small numbers. The commitment vector, the bit
// commitments and the large records are not absorbed themselves, so changing one without renewing
// its digest leaves this node as it was.
void append_amount_proof_transcript_node_v16(MurokMerlinTranscript& t, common::ByteSpan node_label,
                                             const RangeIpaMlweHiddenAmountProofV5& proof) {
  // The label tells input, output and fee nodes apart even when their other contents are equal.
  t.append_message("dag.node.label", node_label);
  t.append_message("dag.node.kind", common::as_bytes(kAmountNodeKind));
  t.append_message("amount.role", common::ByteSpan(&proof.role, 1));
  t.append_u32("amount.index", proof.index);
  t.append_message("amount.commitment.digest", proof.commitment.commitment_digest);
  t.append_message("amount.crs.digest", proof.commitment.crs_digest);
  t.append_message("amount.cbit.root", proof.cbit_root);
  t.append_message("amount.bitness.digest", proof.bitness_digest);
  t.append_message("amount.bitness.proof.digest", proof.bitness.digest);
  t.append_message("amount.folded.binding.digest", proof.folded_binding.binding_digest);
  t.append_message("amount.folded.cross.digest", proof.folded_binding.cross_digest);
  t.append_message("amount.folded.super.opening.digest", proof.folded_binding.super_opening_digest);
  t.append_message("amount.limb.reconstruction.digest", proof.limb_reconstruction_digest);
  t.append_message("amount.reconstruction.opening.digest", proof.reconstruction_opening.opening_digest);
  t.append_u64("amount.reconstruction.challenge.tag", proof.reconstruction_opening.challenge_tag);
  t.append_u64("amount.reconstruction.witness.linf", proof.reconstruction_opening.witness_linf);
  t.append_u64("amount.reconstruction.error.linf", proof.reconstruction_opening.error_linf);
  // The round number comes from the loop and not from the layer, which binds each layer to its
  // position: swapping two different layers changes the digest.
  for (std::uint32_t round = 0; round < kFoldRounds; ++round) {
    const RangeFoldLayerV5& layer = proof.layers[round];
    t.append_u32("amount.fold.round", round);
    t.append_message("amount.fold.layer.digest", layer.layer_digest);
    t.append_message("amount.fold.challenge.seed", layer.challenge_seed);
    t.append_message("amount.fold.accumulator.digest", layer.accumulator_digest);
    t.append_u32("amount.fold.remaining.len", layer.remaining_len);
  }
  t.append_message("amount.final.commitment.digest", proof.final_commitment_digest);
  // This digest and the range digest below are taken as stored and not recomputed, so an altered
  // amount has to be resealed before the transcript digest is taken.
  t.append_message("amount.opening.commitment.digest", proof.opening_commitment_digest);
  t.append_u64("amount.value.norm.bound", proof.value_norm_bound);
  t.append_u64("amount.blinding.norm.bound", proof.blinding_norm_bound);
  t.append_message("amount.range.digest", proof.range_digest);
}

Digest32 native_range_ipa_mlwe_hidden_transcript_digest_v5(const NativeRangeIpaMlweHiddenPublicV5& statement,
                                                          const NativeRangeIpaMlweHiddenProofV5& proof,
                                                          common::ByteSpan context) {
  MurokMerlinTranscript t(kRangeTranscriptLabel);
  t.append_message("protocol", common::as_bytes(kAmountProtocolName));
  t.append_u32("version", kAmountProtocolVersion);
  t.append_u32("production.profile", kRangeProductionProfile);
  t.append_message("dag.policy", common::as_bytes(kRangeDagPolicy));
  // These counts come from the statement, while the loops below follow the proof's own lists.
  // Nothing here compares them; a mismatch still yields a digest, and refusing it is left to the
  // caller.
  t.append_u32("input.count", statement.n_in);
  t.append_u32("output.count", statement.n_out);
  t.append_u64("fee", statement.fee);
  t.append_message("asset.id", statement.asset_id);
  t.append_message("crs.digest", statement.crs_digest);
  t.append_message("range.context.digest", statement.context_digest);
  // The whole commitment list enters as a single digest, whatever its length.
  t.append_message("amount.commitment.list", lattice::mlwe_digest_commitment_list_v5(statement.commitments));
  t.append_u32("proof.amount.count", proof.amount_count);
  // The ordinal is the place in the list and is absorbed beside the index stored in the proof, so
  // reordering changes the digest even if the stored indices are equal. Outputs count from 0 again
  // under their own label, and an empty list adds nothing.
  for (std::uint32_t i = 0; i < proof.input_proofs.size(); ++i) {
    t.append_u32("dag.input.ordinal", i);
    append_amount_proof_transcript_node_v16(t, common::as_bytes("input"), proof.input_proofs[i]);
  }
  for (std::uint32_t j = 0; j < proof.output_proofs.size(); ++j) {
    t.append_u32("dag.output.ordinal", j);
    append_amount_proof_transcript_node_v16(t, common::as_bytes("output"), proof.output_proofs[j]);
  }
  // There is one fee proof, so it needs no ordinal.
  append_amount_proof_transcript_node_v16(t, common::as_bytes("fee"), proof.fee_proof);
  const MlweZeroOpeningV5& balance = proof.balance_opening;
  t.append_message("balance.node.kind", common::as_bytes(kBalanceNodeKind));
  t.append_message("balance.digest", proof.balance_digest);
  t.append_message("balance.opening.digest", balance.opening_digest);
  // Unlike an amount's commitment, the mask commitment goes in as its full image and not just
  // through a digest.
  t.append_message("balance.mask.commitment", lattice::image_array(balance.mask_commitment));
  t.append_u64("balance.challenge.tag", balance.challenge_tag);
  t.append_u64("balance.witness.linf", balance.witness_linf);
  t.append_u64("balance.error.linf", balance.error_linf);
  t.append_message("ipa.root", proof.ipa_root_digest);
  // This is the value the proof carries, not a fresh result of the function below, so a wrong one
  // changes the digest but is not refused here.
  t.append_message("soundness.profile", proof.soundness_profile_digest);
  // The raw context goes in as well as the statement's context digest; whether the two belong
  // together is not tested here.
  t.append_message("context", context);
  Digest32 digest;
  // The draw must stay last, since it depends only on what was absorbed before it.
  t.challenge_bytes(kRangeTranscriptDigestLabel, digest);
  return digest;
}

// Computed on the first call and kept for the process, which works because none of its inputs
// depends on an argument. The language makes this first initialization run once even when threads
// call together. The order of the four digests is part of the result.
Digest32 native_range_ipa_mlwe_hidden_soundness_profile_digest_v5() {
  static const Digest32 digest = [] {
    return lattice::DigestBuilder(kRangeSoundnessProfileText)
        .raw(murok_mlwe_sis_parameter_profile_digest_v16())
        .raw(murok_proof_budget_digest_v17())
        .raw(murok_transcript_dag_policy_digest_v17())
        .raw(murok_security_evidence_obligations_digest_v17())
        .finalize();
  }();
  return digest;
}

}  // namespace murok::proofs::native
