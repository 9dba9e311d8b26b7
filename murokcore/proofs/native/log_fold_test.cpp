/*
 * Exercises the fold, its two verifiers and the polynomial operations beneath them. The fold tests
 * start from one known-answer fixture, prove over it, then alter the proof, the binding, the root
 * or the ring. Most run both verifiers side by side, since they differ in what they can see: one
 * reads only the record, the other refolds the leaves. The operation tests compare both
 * multiplication paths with a schoolbook product.
 */
#include "murokcore/proofs/native/log_fold.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "common/expected_test_support.h"
#include "murokcore/lattice/test_support.h"
#include "murokcore/proofs/native/log_membership_test_support.h"
#include "murokcore/proofs/native/polyvec_digest.h"

namespace murok::proofs::native {
namespace {

using lattice::kNttDomain;
using common::testing::error_of;

// The helpers pass the fixture's own root and binding, so a test that changes one of those calls
// the verifiers directly.
class LogFold : public ::testing::Test {
 protected:
  LogFoldProofV3 prove() const {
    return *prove_log_fold_v3(fixture_.ring_view(), fixture_.claim.ring_root, fixture_.claim.binding);
  }
  MurokErrorCode verify(const LogFoldProofV3& proof) const {
    return verify_log_fold_proof_v3(fixture_.claim.ring_root, fixture_.claim.binding, proof);
  }
  MurokErrorCode verify_against_ring(const LogFoldProofV3& proof) const {
    return verify_log_fold_proof_against_ring_v3(fixture_.ring_view(), fixture_.claim.binding, proof);
  }

  testing::MembershipFixture fixture_ = testing::known_answer_fixture();
};

TEST_F(LogFold, RecordedFoldPassesBothVerifiers) {
  const LogFoldProofV3 proof = prove();
  EXPECT_EQ(proof.final_commitment, proof.final_opening);
  EXPECT_EQ(verify(proof), MUROK_OK);
  EXPECT_EQ(verify_against_ring(proof), MUROK_OK);

  // The last leaf is the ring folded by the six level scalars: sum over j of w_j * prod x_i^bit_i(j).
  PolyVec<2> want;
  // At level i a leaf at an odd position is multiplied by x_i and then its position is halved, so
  // bit i of the original index decides whether x_i enters its weight. For j = 5 (binary 101) the
  // weight is x_0 * x_2; for j = 0 it is 1.
  for (std::size_t j = 0; j < kRingSize; ++j) {
    std::uint64_t weight = 1;
    for (std::size_t i = 0; i < kFoldLevels; ++i)
      if ((j >> i) & 1)
        weight = lattice::mul_mod(weight, fold_level_challenge(proof.layers[i].challenge_seed).coeffs[0]);
    for (std::size_t m = 0; m < 2; ++m) {
      Poly term = fixture_.ring[j][m];
      lattice::poly_scalar_mul_assign(term, weight);
      lattice::poly_add_assign(want[m], term);
    }
  }
  // This computes the leaf without fold_level, so an error in the pairing or level order would
  // show here even if prover and verifier shared it.
  EXPECT_EQ(proof.final_commitment, want);
}

// Each row alters one recorded field; both verifiers reach the check that reads it.
TEST_F(LogFold, RefuseAlteredRecords) {
  // The two expected codes are listed apart because the verifiers reach them by different checks.
  // The folded digest of level 5, for instance, has no later seed: alone, the closing challenge
  // refuses it, while against the ring the comparison of that level does.
  struct Case {
    const char* name;
    std::function<void(LogFoldProofV3&)> alter;
    MurokErrorCode want_alone, want_against_ring;
  };
  const Case cases[] = {
      {"final opening coefficient", [](LogFoldProofV3& p) { p.final_opening[1].coeffs[7] ^= 1; },
       MUROK_MP_ERR_INVALID_PROOF, MUROK_MP_ERR_INVALID_PROOF},
      {"final opening domain flag", [](LogFoldProofV3& p) { p.final_opening[0].domain = kNttDomain; },
       MUROK_MP_ERR_DOMAIN, MUROK_MP_ERR_DOMAIN},
      {"final commitment unreduced", [](LogFoldProofV3& p) { p.final_commitment[0].coeffs[0] = lattice::kQ; },
       MUROK_MP_ERR_DOMAIN, MUROK_MP_ERR_DOMAIN},
      // Commitment and opening changed alike: only the closing challenge (alone) and the last leaf
      // (against the ring) tell.
      {"final pair",
       [](LogFoldProofV3& p) {
         // Reducing mod q keeps the coefficient valid; otherwise the row would stop at the domain
         // check and never reach the comparisons.
         p.final_commitment[0].coeffs[0] = (p.final_commitment[0].coeffs[0] + 1) % lattice::kQ;
         p.final_opening = p.final_commitment;
       },
       MUROK_MP_ERR_INVALID_PROOF, MUROK_MP_ERR_INVALID_PROOF},
      {"left digest of level 2", [](LogFoldProofV3& p) { p.layers[2].left_digest[0] ^= 1; }, MUROK_MP_ERR_INVALID_PROOF,
       MUROK_MP_ERR_INVALID_PROOF},
      {"folded digest of level 5", [](LogFoldProofV3& p) { p.layers[5].folded_digest[31] ^= 1; },
       MUROK_MP_ERR_INVALID_PROOF, MUROK_MP_ERR_INVALID_PROOF},
      {"seed of level 4", [](LogFoldProofV3& p) { p.layers[4].challenge_seed[3] ^= 1; }, MUROK_MP_ERR_INVALID_PROOF,
       MUROK_MP_ERR_INVALID_PROOF},
      {"closing challenge", [](LogFoldProofV3& p) { p.fold_transcript_digest[0] ^= 1; }, MUROK_MP_ERR_INVALID_PROOF,
       MUROK_MP_ERR_INVALID_PROOF},
  };
  const LogFoldProofV3 valid = prove();
  for (const Case& c : cases) {
    // Each row starts from a fresh copy, so alterations do not add up.
    LogFoldProofV3 altered = valid;
    c.alter(altered);
    EXPECT_EQ(verify(altered), c.want_alone) << c.name;
    EXPECT_EQ(verify_against_ring(altered), c.want_against_ring) << c.name;
  }
}

TEST_F(LogFold, TranscriptBindsTheTransaction) {
  const LogFoldProofV3 proof = prove();
  // The binding enters the transcript before level 0, so the first seed drawn already differs from
  // the recorded one in both verifiers.
  SpendBinding other_notes = fixture_.claim.binding;
  other_notes.notes_digest[0] ^= 1;
  EXPECT_EQ(verify_log_fold_proof_v3(fixture_.claim.ring_root, other_notes, proof), MUROK_MP_ERR_INVALID_PROOF);
  EXPECT_EQ(verify_log_fold_proof_against_ring_v3(fixture_.ring_view(), other_notes, proof),
            MUROK_MP_ERR_INVALID_PROOF);
  // Only the verifier without the ring takes a root; the other derives its own from the leaves.
  Digest other_root = fixture_.claim.ring_root;
  other_root[5] ^= 1;
  EXPECT_EQ(verify_log_fold_proof_v3(other_root, fixture_.claim.binding, proof), MUROK_MP_ERR_INVALID_PROOF);
}

// The verifier without the ring sees only a consistent transcript; the ring is what ties it to the
// leaves.
TEST_F(LogFold, OnlyTheRingTellsAFoldOfOtherLeaves) {
  // Leaves 61 and 63 sit in different pairs, (60, 61) and (62, 63), so the swap changes the folded
  // values as well as the right digest.
  std::vector<PolyVec<2>> swapped = fixture_.ring;
  std::swap(swapped[61], swapped[63]);  // two odd positions: the left half stays
  // The prover takes the root as given and does not compare it with the ring. The foreign proof is
  // thus opened with the honest root, and its transcript is consistent in itself.
  const LogFoldProofV3 foreign =
      *prove_log_fold_v3(Ring(swapped.data(), kRingSize), fixture_.claim.ring_root, fixture_.claim.binding);
  const LogFoldProofV3 honest = prove();
  EXPECT_NE(foreign.layers[0].right_digest, honest.layers[0].right_digest);
  EXPECT_EQ(foreign.layers[0].left_digest, honest.layers[0].left_digest);
  EXPECT_EQ(verify(foreign), MUROK_OK);
  EXPECT_EQ(verify_against_ring(foreign), MUROK_MP_ERR_INVALID_PROOF);

  // Against the swapped ring itself, its own root differs from the one the proof was opened with.
  EXPECT_EQ(verify_log_fold_proof_against_ring_v3(Ring(swapped.data(), kRingSize), fixture_.claim.binding, honest),
            MUROK_MP_ERR_INVALID_PROOF);

  // A leaf with the wrong domain flag is refused while the ring root is being computed, before any
  // level is compared, hence the domain error although the proof is honest.
  std::vector<PolyVec<2>> malformed = fixture_.ring;
  malformed[9][1].domain = kNttDomain;
  EXPECT_EQ(verify_log_fold_proof_against_ring_v3(Ring(malformed.data(), kRingSize), fixture_.claim.binding, honest),
            MUROK_MP_ERR_DOMAIN);
  // The prover computes no root, so here the fold itself has to refuse the leaf.
  EXPECT_EQ(
      error_of(prove_log_fold_v3(Ring(malformed.data(), kRingSize), fixture_.claim.ring_root, fixture_.claim.binding)),
      MUROK_MP_ERR_DOMAIN);
}

TEST(FoldOperations, ProductsAndOperandChecks) {
  std::mt19937_64 rng(41);
  PolyVec<2> left, right;
  for (std::size_t m = 0; m < 2; ++m) {
    left[m] = lattice::testing::random_poly(rng);
    right[m] = lattice::testing::random_poly(rng);
  }
  // A random polynomial takes the transform path of polyvec_linear_fold and the constant below
  // takes the coefficient-wise one; both must agree with the same reference.
  const Poly c = lattice::testing::random_poly(rng);
  const Poly constant = lattice::testing::monomial(0, 123456789);  // the fold's kind of challenge
  for (const Poly* factor : {&c, &constant}) {
    const Expected<PolyVec<2>> scaled = polyvec_scalar_mul_poly(right, *factor);
    const Expected<PolyVec<2>> folded = polyvec_linear_fold(left, right, *factor);
    ASSERT_TRUE(scaled.has_value() && folded.has_value());
    for (std::size_t m = 0; m < 2; ++m) {
      // The schoolbook product uses no transform, so it checks the NTT result independently. The
      // folded value is then checked as left plus this product.
      EXPECT_EQ((*scaled)[m], lattice::schoolbook_mul(right[m], *factor));
      Poly want = left[m];
      lattice::poly_add_assign(want, (*scaled)[m]);
      EXPECT_EQ((*folded)[m], want);
    }
  }

  // The two ways an operand can be invalid: a wrong domain flag, and a coefficient equal to q, the
  // first value past the allowed range. Each call has one bad operand, so a check missing for any
  // position would show.
  PolyVec<2> bad_vec = left;
  bad_vec[1].domain = kNttDomain;
  Poly bad_poly = c;
  bad_poly.coeffs[0] = lattice::kQ;
  EXPECT_EQ(error_of(polyvec_scalar_mul_poly(bad_vec, c)), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(error_of(polyvec_scalar_mul_poly(right, bad_poly)), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(error_of(polyvec_linear_fold(bad_vec, right, c)), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(error_of(polyvec_linear_fold(left, bad_vec, c)), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(error_of(polyvec_linear_fold(left, right, bad_poly)), MUROK_MP_ERR_DOMAIN);
}

}  // namespace
}  // namespace murok::proofs::native
