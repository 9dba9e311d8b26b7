/*
 * Compares the digests of the transfer proof with stored known answers, computed over one fixed
 * synthetic transfer. Besides the plain digest functions it covers the transcript digest, the
 * range blinding seed and the one-shot challenge digest, the last also for the inputs it refuses.
 * A mismatch means that a label, a field order or an integer width differs from the generator, or
 * that the synthetic transfer no longer matches the one the generator used.
 */
#include "murokcore/proofs/native/transfer_digests.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "murokcore/proofs/native/one_hot_checks.h"
#include "murokcore/proofs/native/transfer_vectors_test_support.h"
#include "murokcore/proofs/native/transfer_verifier.h"

namespace murok::proofs::native {
namespace {

using namespace testing;
using common::testing::error_of;

std::string hex(const Digest& d) { return common::to_hex(d); }
// A key absent from the vectors makes at() throw, so a misspelt name fails the test instead of
// comparing with an empty string.
std::string want(const char* key) { return std::string(transfer_proof_vectors().at(key).as_string()); }

// Every label and field order of the digest table against scripts/gen_transfer_proof_vectors.py.
TEST(TransferDigests, KnownAnswers) {
  // Intermediate digests are taken from the transfer's stored fields, not from the calls before
  // them, so one wrong function does not drag the later expectations down with it.
  const SyntheticTransfer t = synthetic_transfer();
  const NativeTransferPublicInputsV6& pub = t.public_inputs;
  const OutputNoteConsistencyProofV1& c0 = t.proof.note_consistency[0];

  EXPECT_EQ(hex(digest_polyvec(kOutputCommitmentLabel, pub.output_commitments[0])),
            want("polyvec_digest_output_commitment"));
  EXPECT_EQ(hex(digest_polyvec(kOutputAmountCommitmentLabel, pub.output_commitments[0])),
            want("polyvec_digest_output_amount_commitment"));
  EXPECT_EQ(hex(digest_note_envelope(pub.output_notes[0])), want("envelope_digest_0"));
  EXPECT_EQ(hex(output_notes_digest_v6(pub.output_notes)), want("notes_digest"));
  // The empty list has an answer of its own, which pins that the zero count is hashed and not
  // skipped.
  EXPECT_EQ(hex(output_notes_digest_v6({})), want("notes_digest_empty"));
  EXPECT_EQ(hex(proof_profile_digest_v6()), want("profile_digest"));
  EXPECT_EQ(proof_profile_digest_explicit_v12(), proof_profile_digest_v6());
  EXPECT_EQ(hex(note_amount_commitment_digest_v6(c0.amount_commitment_digest, c0.commitment_digest,
                                                 c0.envelope_digest, c0.encryption_context)),
            want("note_amount_digest"));
  EXPECT_EQ(hex(same_amount_binding_digest_v6(c0.amount_commitment_digest, c0.commitment_digest, c0.note_amount_digest,
                                              c0.payload_digest, c0.opening_binding)),
            want("same_amount_binding"));
  EXPECT_EQ(hex(output_note_consistency_digest_v1(c0)), want("consistency_digest"));
  EXPECT_EQ(hex(native_transfer_nullifier_v6(pub.network_id, pub.statement_word, pub.action_commitment, pub.asset_id,
                                             pub.membership_public.linking_tag)),
            want("nullifier"));
  // The context inputs hold references and a span. The braced temporary is fine here because pub
  // and m outlive the call.
  const LogMembershipPublicV3& m = pub.membership_public;
  EXPECT_EQ(hex(transfer_range_context_v6({pub.network_id, pub.statement_word, pub.asset_id, pub.action_commitment,
                                           pub.fee, m.ring_root, m.nullifier, m.notes_digest,
                                           pub.output_commitments})),
            want("range_context"));
}

TEST(TransferDigests, TranscriptDigestKnownAnswerReadsNotItsOwnField) {
  // The digest is stored inside the proof it covers, so it cannot depend on that field.
  // Overwriting the field and expecting the same answer shows that it is left out.
  SyntheticTransfer t = synthetic_transfer();
  EXPECT_EQ(hex(native_transfer_transcript_digest_v6(t.public_inputs, t.proof)), want("transcript_digest"));
  t.proof.transcript_digest.fill(0);
  EXPECT_EQ(hex(native_transfer_transcript_digest_v6(t.public_inputs, t.proof)), want("transcript_digest"));
}

TEST(TransferDigests, RangeBlindingSeedKnownAnswer) {
  const SyntheticTransfer t = synthetic_transfer();
  // The vector needs a name because Ring is built from its pointer; it has to outlive `inputs`.
  // Its members are all default values, so the expected seed belongs to this ring.
  const std::vector<PolyVec<2>> ring(kRingSize);
  const NativeTransferProverInputsV6 inputs = t.prover_inputs(Ring(ring.data(), kRingSize));
  // The notes digest is passed in by the caller, so it must be computed from the same output notes
  // as the inputs describe.
  EXPECT_EQ(hex(derive_range_blinding_seed_v6(inputs, output_notes_digest_v6(t.public_inputs.output_notes))),
            want("range_blinding_seed"));
}

TEST(OneShotChallengeDigest, KnownAnswerAndDomain) {
  const SyntheticTransfer t = synthetic_transfer();
  // An output commitment's polynomial serves as the challenge; for the digest it only needs to be
  // in the coefficient domain with coefficients below kQ.
  lattice::Poly c = t.public_inputs.output_commitments[1][0];
  const Expected<Digest> digest = one_shot_challenge_digest_v19(c, 524288, 512, t.public_inputs.extra_public_data);
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(hex(*digest), want("one_shot_challenge_digest"));

  c.domain = lattice::kNttDomain;
  EXPECT_EQ(error_of(one_shot_challenge_digest_v19(c, 1, 1, {})), MUROK_MP_ERR_DOMAIN);
  // The domain is restored before the coefficient is spoiled, so each refusal has a single cause.
  // kQ itself is the first value out of range.
  c.domain = lattice::kCoeffDomain;
  c.coeffs[9] = lattice::kQ;
  EXPECT_EQ(error_of(one_shot_challenge_digest_v19(c, 1, 1, {})), MUROK_MP_ERR_DOMAIN);
}

}  // namespace
}  // namespace murok::proofs::native
