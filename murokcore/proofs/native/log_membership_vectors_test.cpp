// Known answers from scripts/gen_log_membership_vectors.py, an independent rendering of the proof's
// rules (pure-Python BLAKE3 and Merlin, ring arithmetic by evaluation): every label, framing and
// byte layout that reaches a digest, a transcript or the proof is pinned here.
#include <gtest/gtest.h>

#include "murokcore/proofs/native/log_fold.h"
#include "murokcore/proofs/native/log_membership.h"
#include "murokcore/proofs/native/log_membership_prover.h"
#include "murokcore/proofs/native/log_membership_test_support.h"
#include "murokcore/proofs/native/membership_leaf.h"
#include "murokcore/proofs/native/polyvec_digest.h"
#include "primitives/digest.h"
#include "primitives/test_vectors.h"

namespace murok::proofs::native {
namespace {

std::string hex(common::ByteSpan bytes) { return common::to_hex(bytes); }
// A missing key or a value that is not a string throws, so a damaged vector file fails the test
// instead of comparing against an empty string.
std::string hex_of(const boost::json::value& v, const char* key) { return std::string(v.at(key).as_string()); }
// Polynomials are compared through a hash of their byte image, which keeps the vector file small.
// A mismatch shows that something differs but not which coefficient.
std::string image_sha256(const PolyVec<2>& v) { return hex(primitives::sha256(lattice::image_array(v))); }
std::string image_sha256(const Poly& p) { return hex(primitives::sha256(lattice::image_array(p))); }

// The framework builds a new object for each test, so the vectors are loaded and the fixture is
// sealed afresh every time.
class LogMembershipVectors : public ::testing::Test {
 protected:
  boost::json::value doc_ = primitives::testing::load_vectors("log_membership.json");
  // Refers into doc_, so doc_ must stay declared before it: members are initialised in order of
  // declaration.
  const boost::json::value& proof_ = doc_.at("proof");
  testing::MembershipFixture fixture_ = testing::known_answer_fixture();
};

// Compares the inputs themselves. When this test fails, failures in the others may only reflect a
// fixture that has drifted from the generator's.
TEST_F(LogMembershipVectors, FixtureMatchesGenerator) {
  const auto& f = doc_.at("fixture");
  EXPECT_EQ(hex(fixture_.claim.same_witness_seed), hex_of(f, "same_witness_seed"));
  EXPECT_EQ(hex(fixture_.masking_seed), hex_of(f, "masking_seed"));
  EXPECT_EQ(hex(fixture_.claim.binding.action_commitment), hex_of(f, "action_commitment"));
  EXPECT_EQ(hex(fixture_.claim.binding.nullifier), hex_of(f, "nullifier"));
  EXPECT_EQ(hex(fixture_.claim.binding.notes_digest), hex_of(f, "notes_digest"));
  EXPECT_EQ(fixture_.real_index, f.at("real_index").to_number<std::size_t>());
}

TEST_F(LogMembershipVectors, LeafLinkingTagAndRingRoot) {
  // The leaf at the real index is the one seal replaced with A·s, so its hash also pins the
  // derivation of A from the same-witness seed.
  EXPECT_EQ(image_sha256(fixture_.ring[fixture_.real_index]), hex_of(proof_, "leaf_sha256"));
  EXPECT_EQ(image_sha256(fixture_.claim.linking_tag), hex_of(proof_, "linking_tag_sha256"));
  EXPECT_EQ(hex(fixture_.claim.ring_root), hex_of(proof_, "ring_root"));
}

TEST_F(LogMembershipVectors, ListAndFinalCommitmentDigests) {
  // An empty list has a digest of its own and is not an error.
  EXPECT_EQ(hex(*digest_polyvec_list(kRingLeavesLabel, {})), hex_of(doc_, "empty_ring_leaves_digest"));
  // Leaves 0 to 2 are decoys, as the secret's leaf sits at 37, so this digest depends on the decoy
  // formula and not on the secret.
  const std::span<const PolyVec<2>> first_three(fixture_.ring.data(), 3);
  EXPECT_EQ(hex(*digest_polyvec_list("fold.left.level", first_three)), hex_of(doc_, "three_decoys_digest"));
  EXPECT_EQ(hex(digest_polyvec(fixture_.ring[0])), hex_of(doc_, "decoy0_final_commitment_digest"));
  EXPECT_EQ(hex(log_membership_proof_profile_digest_v3()), hex_of(doc_, "profile_digest"));
}

TEST_F(LogMembershipVectors, SmallMaskAndAnchorBase) {
  const auto& c = doc_.at("small_poly");
  Poly want;
  std::size_t i = 0;
  // Fills the polynomial in file order. The comparison below then covers all coefficients, so a
  // sampler that consumes its stream in another order is noticed.
  for (const auto& v : c.at("coeffs").as_array()) want.coeffs[i++] = v.to_number<std::uint64_t>();
  EXPECT_EQ(sample_v3_small_poly(fixture_.masking_seed, c.at("attempt").to_number<std::uint16_t>(),
                                 c.at("tag").to_number<std::uint64_t>()),
            want);

  const PolyVec<2> base = derive_anchor_blinding_base(fixture_.masking_seed);
  EXPECT_EQ(image_sha256(base), hex_of(proof_, "anchor_base_sha256"));
  // The first four coefficients of both members are also stored in the clear, so that a mismatch
  // shows values where the hash above shows only that something differs.
  const auto& head = proof_.at("anchor_base_head").as_array();
  for (std::size_t m = 0; m < 2; ++m)
    for (std::size_t k = 0; k < 4; ++k)
      EXPECT_EQ(base[m].coeffs[k], head[m].as_array()[k].to_number<std::uint64_t>()) << m << "," << k;
}

TEST_F(LogMembershipVectors, Arity4Opening) {
  // The probe opens with the notes digest as ring root and the same-witness seed as notes digest,
  // so that every position carries a distinct value.
  MurokMerlinTranscript t = build_fold_transcript_arity4_v4(
      fixture_.claim.binding.notes_digest,
      {fixture_.claim.binding.action_commitment, fixture_.claim.binding.nullifier, fixture_.claim.same_witness_seed});
  // Drawing a challenge turns the hidden transcript state into bytes that can be compared;
  // swapping two of the opening values would change the result.
  EXPECT_EQ(hex(t.challenge_seed("probe")), hex_of(doc_, "arity4_probe"));
}

// Goes level by level so that the first failing index shows where the fold departs from the
// generator. Later levels build on earlier ones and tend to fail along with it.
TEST_F(LogMembershipVectors, Fold) {
  const Expected<LogFoldProofV3> fold =
      prove_log_fold_v3(fixture_.ring_view(), fixture_.claim.ring_root, fixture_.claim.binding);
  ASSERT_TRUE(fold.has_value());
  const auto& layers = proof_.at("layers").as_array();
  const auto& scalars = proof_.at("level_scalars").as_array();
  for (std::size_t i = 0; i < kFoldLevels; ++i) {
    EXPECT_EQ(hex(fold->layers[i].left_digest), hex_of(layers[i], "left")) << i;
    EXPECT_EQ(hex(fold->layers[i].right_digest), hex_of(layers[i], "right")) << i;
    EXPECT_EQ(hex(fold->layers[i].folded_digest), hex_of(layers[i], "folded")) << i;
    EXPECT_EQ(hex(fold->layers[i].challenge_seed), hex_of(layers[i], "seed")) << i;
    // Expands the stored seed into the level's challenge and compares its constant coefficient,
    // which pins the expansion separately from the seed.
    EXPECT_EQ(fold_level_challenge(fold->layers[i].challenge_seed).coeffs[0], scalars[i].to_number<std::uint64_t>());
  }
  EXPECT_EQ(hex(fold->fold_transcript_digest), hex_of(proof_, "fold_transcript_digest"));
  EXPECT_EQ(image_sha256(fold->final_commitment), hex_of(proof_, "final_commitment_sha256"));
  EXPECT_EQ(hex(digest_polyvec(fold->final_commitment)), hex_of(proof_, "final_commitment_digest"));
}

TEST_F(LogMembershipVectors, WholeProof) {
  const Expected<LogMembershipV3> built = fixture_.prove();
  ASSERT_TRUE(built.has_value()) << built.error();
  const LogMembershipPublicV3& s = built->statement;
  const LogMembershipProofV3& p = built->proof;
  EXPECT_EQ(image_sha256(s.anchor_base), hex_of(proof_, "anchor_base_sha256"));
  EXPECT_EQ(image_sha256(s.masked_anchor), hex_of(proof_, "masked_anchor_sha256"));
  EXPECT_EQ(hex(p.hidden_inclusion_digest), hex_of(proof_, "hidden_inclusion_digest"));
  EXPECT_EQ(image_sha256(p.w_same), hex_of(proof_, "w_same_sha256"));
  EXPECT_EQ(image_sha256(p.w_linking), hex_of(proof_, "w_linking_sha256"));
  EXPECT_EQ(image_sha256(p.z_secret), hex_of(proof_, "z_secret_sha256"));
  EXPECT_EQ(image_sha256(p.z_anchor_blinding), hex_of(proof_, "z_anchor_blinding_sha256"));
  EXPECT_EQ(hex(p.transcript_digest), hex_of(proof_, "transcript_digest"));

  // The kept attempt is the first whose responses are within the bound.
  const auto kept = proof_.at("accepted_attempt").to_number<std::uint16_t>();
  const MembershipBases bases = derive_membership_bases(fixture_.claim.same_witness_seed, fixture_.masking_seed);
  // Runs up to and including the kept counter. The attempts before it must exceed the bound, and
  // the kept one must reproduce the proof exactly. With the second attempt kept, k = 0 has to fail
  // and k = 1 has to match.
  for (std::uint16_t k = 0; k <= kept; ++k) {
    // Passing the finished proof as the fold record is not circular: its commitments, responses
    // and transcript digest are ignored and computed anew.
    const LogMembershipV3 attempt = log_membership_attempt_v3(fixture_.claim, fixture_.secrets(), bases, p, k);
    EXPECT_EQ(check_polyvec_bound(attempt.proof.z_secret, kMembershipBoundParams) == MUROK_OK, k == kept) << k;
    EXPECT_EQ(attempt.proof == p && attempt.statement == s, k == kept) << k;
  }

  Poly c;
  // The vectors list just the positions of the nonzero coefficients. Those in the first list
  // become 1, those in the second -1, stored as q - 1, and the rest stay zero.
  for (const auto& i : proof_.at("challenge_plus").as_array()) c.coeffs[i.to_number<std::size_t>()] = 1;
  for (const auto& i : proof_.at("challenge_minus").as_array())
    c.coeffs[i.to_number<std::size_t>()] = lattice::kQMinus1;
  // The transcript is rebuilt from the finished statement and proof, as a verifier would do, so
  // this also shows that the challenge can be recovered from public values.
  MurokMerlinTranscript t = build_membership_transcript(s, p);
  EXPECT_EQ(same_witness_challenge(t), c);
}

}  // namespace
}  // namespace murok::proofs::native
