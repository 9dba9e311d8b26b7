/*
 * Rebuilds a fixed transfer from a seeded generator so that digests and layouts can be compared
 * with stored answers. One random stream fills the public inputs, then the proof, then the
 * prover's secrets, and each draw advances it. The values therefore depend on the order of the
 * statements, and a draw added, dropped or swapped changes everything after it. The same object
 * can also be presented as a prover request.
 */
#pragma once
// Test support for the known answers of scripts/gen_transfer_proof_vectors.py: its file, and its
// synthetic transfer (public inputs, proof and prover secrets drawn from SplitMix64(0x7A) in the
// generator's order; not a valid proof: the functions pinned only hash or lay out what they get).

#include <cstdint>
#include <utility>
#include <vector>

#include "murokcore/lattice/test_support.h"
#include "murokcore/proofs/native/transfer_prover.h"
#include "primitives/test_vectors.h"

namespace murok::proofs::native::testing {

using lattice::testing::SplitMix64;

// Known answers computed by scripts/gen_transfer_proof_vectors.py.
inline const boost::json::value& transfer_proof_vectors() {
  // The file is loaded on the first call and kept, so the returned reference stays valid for later
  // callers.
  static const boost::json::value doc = primitives::testing::load_vectors("transfer_proof.json");
  return doc;
}

// Each 64-bit word gives its bytes lowest first, and what is left of the last word is dropped. For
// n = 21 three words are drawn and 3 of their 24 bytes are unused, so the next draw starts on a
// fresh word.
inline common::Bytes draw_bytes(SplitMix64& rng, std::size_t n) {
  common::Bytes out;
  while (out.size() < n) {
    const std::uint64_t v = rng.next();
    for (std::size_t b = 0; b < 8 && out.size() < n; ++b) out.push_back(std::uint8_t(v >> (8 * b)));
  }
  return out;
}

// Keeps the secrets and amounts beside the pair because the statement does not contain them. The
// request made by prover_inputs borrows them, so this object has to outlive it.
struct SyntheticTransfer {
  NativeTransferPublicInputsV6 public_inputs;
  NativeTransferProofV6 proof;
  std::uint64_t input_amount = 1000;
  std::vector<std::uint64_t> output_amounts{600, 390};
  PolyVec<2> spend_secret;
  lattice::Seed masking_seed{};

  // The prover's view of this transfer (the ring is a placeholder: the seed derivation reads none).
  NativeTransferProverInputsV6 prover_inputs(Ring ring) const {
    const NativeTransferPublicInputsV6& pub = public_inputs;
    return {.ring = ring,
            .network_id = pub.network_id,
            .statement_word = pub.statement_word,
            .asset_id = pub.asset_id,
            .action_commitment = pub.action_commitment,
            .input_amount = input_amount,
            .output_amounts = output_amounts,
            .fee = pub.fee,
            .output_commitments = pub.output_commitments,
            .output_notes = pub.output_notes,
            .same_witness_seed = pub.membership_public.same_witness_seed,
            .spend_secret = spend_secret,
            .masking_seed = masking_seed,
            .extra_public_data = pub.extra_public_data};
  }
};

// The generator's draw, field for field.
inline SyntheticTransfer synthetic_transfer() {
  SplitMix64 rng(0x7A);
  SyntheticTransfer t;
  NativeTransferPublicInputsV6& pub = t.public_inputs;
  // Keeps the low 32 bits but uses up a whole word of the stream.
  pub.network_id = static_cast<std::uint32_t>(rng.next());
  pub.statement_word = rng.next();
  pub.asset_id = rng.digest();
  pub.action_commitment = rng.digest();
  // The fee lies in 0 to 999 and is drawn apart from the fixed amounts; 1000 = 600 + 390 + fee
  // would hold only for a fee of 10.
  pub.fee = rng.next() % 1000;
  LogMembershipPublicV3& m = pub.membership_public;
  // Copied from the statement, not drawn, so the stream does not advance here.
  m.action_commitment = pub.action_commitment;
  m.ring_root = rng.digest();
  m.nullifier = rng.digest();
  m.linking_tag = rng.polyvec<2>();
  m.masked_anchor = rng.polyvec<2>();
  m.anchor_base = rng.polyvec<2>();
  m.same_witness_seed = rng.digest();
  m.notes_digest = rng.digest();
  NativeRangeIpaMlweHiddenPublicV5& r = pub.range_public;
  r.n_in = 1;
  r.n_out = 2;
  r.fee = pub.fee;
  r.asset_id = pub.asset_id;
  r.crs_digest = rng.digest();
  r.context_digest = rng.digest();
  // Pairs of role and index in record order: the one input, outputs 0 and 1, then the fee.
  const std::pair<std::uint8_t, std::uint32_t> roles[] = {{0, 0}, {1, 0}, {1, 1}, {2, 0}};
  for (auto [role, index] : roles) {
    lattice::MlweAmountCommitmentV5& c = r.commitments.emplace_back();
    c.role = role;
    c.index = index;
    c.commitment = rng.polyvec<5>();
    c.commitment_digest = rng.digest();
    c.crs_digest = rng.digest();
  }
  // Both commitments are drawn before the first note, so this loop cannot be merged with the next
  // one.
  for (int k = 0; k < 2; ++k) pub.output_commitments.push_back(rng.polyvec<2>());
  for (std::size_t k = 0; k < 2; ++k) {
    EncryptedNoteEnvelope& note = pub.output_notes.emplace_back();
    const common::Bytes kem = draw_bytes(rng, kMlKemCiphertextSize);
    std::ranges::copy(kem, note.kem_ciphertext.begin());
    // The two ciphertexts are 40 and 48 bytes long, so a layout that assumed equal note lengths
    // would show up.
    const common::Bytes aead = draw_bytes(rng, 40 + 8 * k);
    note.aead_ciphertext.assign(aead.begin(), aead.end());
    // A random context, not one computed from the fields above, so the prover's note check would
    // not accept these notes.
    const Digest context = rng.digest();
    note.context.assign(context.begin(), context.end());
  }
  pub.extra_public_data = draw_bytes(rng, 21);

  LogMembershipProofV3& p = t.proof.membership_proof;
  // Goes layer by layer, and within a layer in the order of this list.
  for (FoldLayerV3& layer : p.fold.layers)
    for (Digest* d : {&layer.left_digest, &layer.right_digest, &layer.folded_digest, &layer.challenge_seed})
      *d = rng.digest();
  p.fold.final_commitment = rng.polyvec<2>();
  p.fold.final_opening = rng.polyvec<2>();
  p.fold.fold_transcript_digest = rng.digest();
  p.w_same = rng.polyvec<2>();
  p.w_linking = rng.polyvec<2>();
  p.z_secret = rng.polyvec<2>();
  // The field is a single polynomial, so a rank-1 vector is drawn and its only element kept. The
  // tag is then set by hand, which draws nothing.
  p.z_anchor_blinding = rng.polyvec<1>()[0];
  p.z_anchor_blinding.domain = lattice::kNttDomain;
  for (Digest& d : p.path_digests) d = rng.digest();
  p.hidden_inclusion_digest = rng.digest();
  p.transcript_digest = rng.digest();
  NativeRangeIpaMlweHiddenProofV5& rp = t.proof.range_proof;
  for (Digest* d : {&rp.transcript_digest, &rp.ipa_root_digest, &rp.balance_digest, &rp.balance_opening.opening_digest})
    *d = rng.digest();
  for (std::uint64_t k = 0; k < 2; ++k) {
    OutputNoteConsistencyProofV1& c = t.proof.note_consistency.emplace_back();
    // The index and asset id are set directly; the nine digests below come from the stream in list
    // order.
    c.output_index = k;
    c.asset_id = pub.asset_id;
    for (Digest* d : {&c.commitment_digest, &c.amount_commitment_digest, &c.note_amount_digest, &c.same_amount_binding,
                      &c.encryption_context, &c.envelope_digest, &c.payload_digest, &c.opening_binding,
                      &c.consistency_digest})
      *d = rng.digest();
  }
  // Drawn before the transcript digest, the reverse of the order in which the proof declares them.
  t.proof.profile_digest = rng.digest();
  t.proof.transcript_digest = rng.digest();
  // The secrets come last, so the public inputs and proof do not depend on how they are drawn.
  t.spend_secret = rng.polyvec<2>();
  t.masking_seed = rng.digest();
  return t;
}

}  // namespace murok::proofs::native::testing
