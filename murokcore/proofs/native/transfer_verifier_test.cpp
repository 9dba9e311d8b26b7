#include "murokcore/proofs/native/transfer_verifier.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "murokcore/proofs/native/hidden_range_prover.h"
#include "murokcore/proofs/native/log_membership_prover.h"
#include "murokcore/proofs/native/membership_leaf.h"
#include "murokcore/proofs/native/transfer_digests.h"
#include "murokcore/proofs/native/transfer_test_support.h"

namespace murok::proofs::native {
namespace {

using namespace testing;

constexpr MurokErrorCode kRefused = MUROK_MP_ERR_INVALID_PROOF;

MurokErrorCode verify(const NativeTransferProofPairV6& pair, Ring ring) {
  return verify_native_transfer_proof_v6_with_ring(pair.public_inputs, pair.proof, ring, kMembershipBoundParams);
}

// Recomputes consistency proof k's digest and then the transcript digest, so that an alteration
// meets only the check that is meant to refuse it.
void reseal_consistency(NativeTransferProofPairV6& pair, std::size_t k) {
  OutputNoteConsistencyProofV1& c = pair.proof.note_consistency[k];
  c.consistency_digest = output_note_consistency_digest_v1(c);
}
void reseal_transcript(NativeTransferProofPairV6& pair) {
  pair.proof.transcript_digest = native_transfer_transcript_digest_v6(pair.public_inputs, pair.proof);
}
// Brings consistency proof k in line with note k as it now stands (envelope and the digests over
// it), then reseals.
void reseal_note(NativeTransferProofPairV6& pair, std::size_t k) {
  OutputNoteConsistencyProofV1& c = pair.proof.note_consistency[k];
  c.envelope_digest = digest_note_envelope(pair.public_inputs.output_notes[k]);
  c.note_amount_digest = note_amount_commitment_digest_v6(c.amount_commitment_digest, c.commitment_digest,
                                                          c.envelope_digest, c.encryption_context);
  c.same_amount_binding = same_amount_binding_digest_v6(c.amount_commitment_digest, c.commitment_digest,
                                                        c.note_amount_digest, c.payload_digest, c.opening_binding);
  reseal_consistency(pair, k);
  reseal_transcript(pair);
}

// How a forged pair departs from the prover's. The forger holds the secrets, so the notes, the
// membership proof over their digest, the range proof and the consistency proofs are all rebuilt
// around the departure, and only the check named after it can refuse the pair. The prover will not
// build such a pair, so it is assembled here from the prover's parts.
struct Departure {
  std::uint64_t output0_index = 0;             // the index output 0's note is sealed for and its proof names
  std::optional<AssetId> output0_asset{};      // the asset likewise (the statement's when empty)
  std::optional<AssetId> statement_asset{};    // the statement's asset; the range proof keeps the real one
  std::optional<Digest> statement_action{};    // the statement's action commitment; the membership keeps the real one
  bool extra_note = false;                     // a third note beside the two outputs
  std::vector<std::uint64_t> range_outputs{};  // the range proof's output amounts (the real ones when empty)
};

NativeTransferProofPairV6 prove_departing(const Departure& d) {
  const TransferFixture& f = shared_transfer_fixture();
  TransferFixture statement = f;
  if (d.statement_asset) statement.asset_id = *d.statement_asset;
  if (d.statement_action) statement.action_commitment = *d.statement_action;
  NativeTransferProofPairV6 pair = shared_transfer_proof();
  NativeTransferPublicInputsV6& pub = pair.public_inputs;
  pub.asset_id = statement.asset_id;
  pub.action_commitment = statement.action_commitment;
  struct Sealing {
    std::uint64_t index;
    AssetId asset;
    Digest context;
  };
  std::vector<Sealing> sealed;
  pub.output_notes.clear();
  for (std::uint64_t k = 0; k < 2; ++k) {
    const std::uint64_t index = k == 0 ? d.output0_index : k;
    const AssetId asset = k == 0 && d.output0_asset ? *d.output0_asset : statement.asset_id;
    sealed.push_back({index, asset, statement.note_context(k, index, asset, f.extra_public_data)});
    pub.output_notes.push_back(statement.seal_note(k, sealed.back().context));
  }
  if (d.extra_note) pub.output_notes.push_back(pub.output_notes[1]);

  LogMembershipPublicV3& m = pub.membership_public;
  m.notes_digest = output_notes_digest_v6(pub.output_notes);
  const PolyVec<2> leaf = *derive_native_membership_selected_commitment(f.membership.secret, m.same_witness_seed);
  LogMembershipV3 membership = *build_log_membership_proof_v3(
      f.ring(), {m.ring_root, m.binding(), m.same_witness_seed, m.linking_tag},
      {leaf, f.membership.secret, f.membership.masking_seed}, kMembershipBoundParams);
  pub.membership_public = membership.statement;
  pair.proof.membership_proof = membership.proof;

  const Digest range_context = transfer_range_context_v6({pub.network_id, pub.statement_word, pub.asset_id,
                                                          pub.action_commitment, pub.fee, m.ring_root, m.nullifier,
                                                          m.notes_digest, pub.output_commitments});
  const std::uint64_t inputs[] = {f.input_amount};
  HiddenRangeProofBundle range = *build_native_range_ipa_mlwe_hidden_proof_v5_with_blinding_seed(
      inputs, d.range_outputs.empty() ? f.output_amounts : d.range_outputs, f.fee, f.asset_id, range_context,
      f.membership.masking_seed);
  for (std::size_t k = 0; k < 2; ++k)
    pair.proof.note_consistency[k] = build_output_note_consistency_proof_v1(
        {sealed[k].index, sealed[k].asset, pub.output_commitments[k], f.output_amounts[k], pub.output_notes[k],
         sealed[k].context, f.extra_public_data},
        range.statement.output_commitments()[k].commitment_digest);
  pub.range_public = std::move(range.statement);
  pair.proof.range_proof = std::move(range.proof);
  reseal_transcript(pair);
  return pair;
}

// Each row alters the prover's pair and reseals what the alteration would otherwise break, so the
// named check is the one that refuses it.
TEST(TransferVerifier, AcceptsTheProversPairAndRefusesEveryForgery) {
  const NativeTransferProofPairV6& honest = shared_transfer_proof();
  const Ring ring = shared_transfer_fixture().ring();
  ASSERT_EQ(verify(honest, ring), MUROK_OK);

  using Alteration = std::function<void(NativeTransferProofPairV6&)>;
  const struct {
    const char* check;
    Alteration alter;
    MurokErrorCode want;
  } rows[] = {
      {"shape: one consistency proof too many",
       [](auto& p) { p.proof.note_consistency.push_back(p.proof.note_consistency[1]); reseal_transcript(p); },
       kRefused},
      {"shape: fee other than the range statement's",
       [](auto& p) { p.public_inputs.fee += 1; reseal_transcript(p); }, kRefused},
      {"notes digest: a note changed after proving",
       [](auto& p) { p.public_inputs.output_notes[1].aead_ciphertext[0] ^= 1; reseal_note(p, 1); }, kRefused},
      {"membership: a linking tag of another secret",
       [](auto& p) { p.public_inputs.membership_public.linking_tag[0].coeffs[0] ^= 1; reseal_transcript(p); },
       kRefused},
      {"membership: malformed response",
       [](auto& p) { p.proof.membership_proof.z_anchor_blinding.domain = lattice::kNttDomain; reseal_transcript(p); },
       MUROK_MP_ERR_DOMAIN},
      {"range: balance digest",
       [](auto& p) { p.proof.range_proof.balance_digest[0] ^= 1; reseal_transcript(p); }, kRefused},
      {"outputs: consistency proofs swapped",
       [](auto& p) { std::swap(p.proof.note_consistency[0], p.proof.note_consistency[1]); reseal_transcript(p); },
       kRefused},
      {"outputs: a consistency proof for another asset",
       [](auto& p) { p.proof.note_consistency[1].asset_id[0] ^= 1; reseal_consistency(p, 1); reseal_transcript(p); },
       kRefused},
      {"outputs: one byte of extra public data",
       [](auto& p) { p.public_inputs.extra_public_data[0] ^= 1; reseal_transcript(p); }, kRefused},
      {"outputs: payload digest of another amount",
       [](auto& p) { p.proof.note_consistency[0].payload_digest[0] ^= 1; reseal_consistency(p, 0); reseal_transcript(p); },
       kRefused},
      {"profile: digest over another profile text",
       [](auto& p) {
         p.proof.profile_digest = DigestBuilder("Murok-ProofProfile-v15")
                                      .u32(kTransferProofProfileNumber)
                                      .raw("explicit-64-cbit/full-native/ring-bound/q28-transport-v15/compact-v13-included")
                                      .finalize();
         reseal_transcript(p);
       },
       kRefused},
      {"transcript digest", [](auto& p) { p.proof.transcript_digest[31] ^= 1; }, kRefused},
  };
  for (const auto& row : rows) {
    NativeTransferProofPairV6 forged = honest;
    row.alter(forged);
    EXPECT_EQ(verify(forged, ring), row.want) << row.check;
  }

  // The ring of another transfer (one leaf changed): the membership proof no longer holds.
  std::vector<PolyVec<2>> other_ring(ring.begin(), ring.end());
  other_ring[(shared_transfer_fixture().membership.real_index + 1) % kRingSize][0].coeffs[0] ^= 1;
  EXPECT_EQ(verify(honest, Ring(other_ring.data(), kRingSize)), kRefused);
}

// Statements that depart from their proofs in one point, with everything else rebuilt around it by
// a forger who holds the secrets.
TEST(TransferVerifier, RefusesStatementsThatDepartFromTheirProofs) {
  const Ring ring = shared_transfer_fixture().ring();
  ASSERT_EQ(verify(prove_departing({}), ring), MUROK_OK) << "the rebuild itself";

  AssetId other_asset = shared_transfer_fixture().asset_id;
  other_asset[7] ^= 1;
  Digest other_action = shared_transfer_fixture().action_commitment;
  other_action[0] ^= 1;
  const std::pair<const char*, Departure> rows[] = {
      {"shape: one note more than the outputs", {.extra_note = true}},
      {"shape: action commitment other than the membership statement's", {.statement_action = other_action}},
      {"shape: asset other than the range statement's", {.statement_asset = other_asset}},
      {"shape: a range proof over three outputs", {.range_outputs = {600, 300, 90}}},
      {"outputs: output 0's note sealed for index 1", {.output0_index = 1}},
      {"outputs: output 0's note sealed for another asset", {.output0_asset = other_asset}},
  };
  for (const auto& [check, departure] : rows) EXPECT_EQ(verify(prove_departing(departure), ring), kRefused) << check;
}

// The per-output check: every recomputed field, the note's shape and the values it binds. Rows that
// alter a field of the proof reseal its consistency digest so that only the field itself differs.
TEST(TransferVerifier, OutputNoteConsistencyRefusesEveryAlteration) {
  const NativeTransferProofPairV6& pair = shared_transfer_proof();
  const NativeTransferPublicInputsV6& pub = pair.public_inputs;
  const lattice::MlweAmountCommitmentV5& record = pub.range_public.output_commitments()[0];
  struct Case {
    EncryptedNoteEnvelope note;
    OutputNoteConsistencyProofV1 proof;
    PolyVec<2> commitment;
    common::Bytes extra;
    std::uint32_t network_id;
  };
  const Case honest{pub.output_notes[0], pair.proof.note_consistency[0], pub.output_commitments[0],
                    pub.extra_public_data, pub.network_id};
  auto check = [&](const Case& c) {
    return verify_output_note_consistency_proof_v1(c.network_id, pub.statement_word, pub.action_commitment, record,
                                                   c.commitment, c.note, c.proof, c.extra);
  };
  ASSERT_EQ(check(honest), MUROK_OK);

  // Brings the proof's digests over the note in line with the note as it now stands.
  auto reseal_note = [](Case& c) {
    OutputNoteConsistencyProofV1& p = c.proof;
    p.envelope_digest = digest_note_envelope(c.note);
    p.note_amount_digest = note_amount_commitment_digest_v6(p.amount_commitment_digest, p.commitment_digest,
                                                            p.envelope_digest, p.encryption_context);
    p.same_amount_binding = same_amount_binding_digest_v6(p.amount_commitment_digest, p.commitment_digest,
                                                          p.note_amount_digest, p.payload_digest, p.opening_binding);
    p.consistency_digest = output_note_consistency_digest_v1(p);
  };
  auto field = [](Digest OutputNoteConsistencyProofV1::*member) {
    return [member](Case& c) {
      (c.proof.*member)[0] ^= 1;
      c.proof.consistency_digest = output_note_consistency_digest_v1(c.proof);
    };
  };
  const std::pair<const char*, std::function<void(Case&)>> rows[] = {
      {"context of 31 bytes", [&](Case& c) { c.note.context.pop_back(); reseal_note(c); }},
      {"context of 33 bytes", [&](Case& c) { c.note.context.push_back(0); reseal_note(c); }},
      {"empty AEAD ciphertext", [&](Case& c) { c.note.aead_ciphertext.clear(); reseal_note(c); }},
      {"note context", [&](Case& c) { c.note.context[0] ^= 1; reseal_note(c); }},
      {"note's KEM ciphertext", [](Case& c) { c.note.kem_ciphertext[0] ^= 1; }},
      {"output commitment", [](Case& c) { c.commitment[1].coeffs[0] ^= 1; }},
      {"extra public data", [](Case& c) { c.extra.push_back(0); }},
      {"network id", [](Case& c) { c.network_id += 1; }},
      {"output index", [](Case& c) { c.proof.output_index = 1; c.proof.consistency_digest = output_note_consistency_digest_v1(c.proof); }},
      {"commitment_digest", field(&OutputNoteConsistencyProofV1::commitment_digest)},
      {"amount_commitment_digest", field(&OutputNoteConsistencyProofV1::amount_commitment_digest)},
      {"note_amount_digest", field(&OutputNoteConsistencyProofV1::note_amount_digest)},
      {"same_amount_binding", field(&OutputNoteConsistencyProofV1::same_amount_binding)},
      {"encryption_context", field(&OutputNoteConsistencyProofV1::encryption_context)},
      {"envelope_digest", field(&OutputNoteConsistencyProofV1::envelope_digest)},
      {"payload_digest", field(&OutputNoteConsistencyProofV1::payload_digest)},
      {"opening_binding", field(&OutputNoteConsistencyProofV1::opening_binding)},
      {"consistency_digest", [](Case& c) { c.proof.consistency_digest[0] ^= 1; }},
  };
  for (const auto& [name, alter] : rows) {
    Case c = honest;
    alter(c);
    EXPECT_EQ(check(c), kRefused) << name;
  }
}

}  // namespace
}  // namespace murok::proofs::native
