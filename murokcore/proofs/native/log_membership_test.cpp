/*
 * Checks the log-membership construction and its verifier against each other: honest proofs must
 * pass, and altered ones must be refused with the expected error code. Forgeries start from an
 * honest proof and are either edited in place or rebuilt by reprove over an altered fold record,
 * so that digests and challenge fit the change. failing_checks then evaluates the verifier's
 * conditions separately, which shows which of them a forgery violates where the verifier itself
 * returns a single code. The tests share no state, and fixed seeds make every run repeat the same
 * inputs.
 */
#include "murokcore/proofs/native/log_membership.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "common/expected_test_support.h"
#include "murokcore/proofs/native/log_membership_prover.h"
#include "murokcore/proofs/native/log_membership_test_support.h"

namespace murok::proofs::native {
namespace {

using lattice::kNttDomain;
using lattice::kQ;
using testing::MembershipFixture;
using common::testing::error_of;

// One generator with a fixed seed feeds all three rounds, so the rounds differ from each other but
// a failure can be reproduced.
TEST(LogMembership, RandomRingsProveAndVerifyDeterministically) {
  std::mt19937_64 rng(2026);
  for (int round = 0; round < 3; ++round) {
    const MembershipFixture f = testing::random_fixture(rng);
    const Expected<LogMembershipV3> built = f.prove();
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(verify_log_membership_v3(built->statement, built->proof, kMembershipBoundParams), MUROK_OK);
    EXPECT_EQ(verify_log_membership_v3_with_ring(f.ring_view(), built->statement, built->proof, kMembershipBoundParams),
              MUROK_OK);
    // The construction draws no randomness, so a second run over the same fixture must match in
    // the whole statement and proof, including the number of attempts it took.
    const Expected<LogMembershipV3> again = f.prove();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->statement, built->statement);
    EXPECT_EQ(again->proof, built->proof);

    const LogMembershipProofV3& p = built->proof;
    // The fold record stores its end value twice, and each path digest repeats the folded digest
    // of its level. Both copies are compared by the verifier, so an honest proof has to keep them
    // equal.
    EXPECT_EQ(p.fold.final_commitment, p.fold.final_opening);
    for (std::size_t i = 0; i < kFoldLevels; ++i) EXPECT_EQ(p.path_digests[i], p.fold.layers[i].folded_digest);
    EXPECT_EQ(built->statement.ring_root, f.claim.ring_root);
    EXPECT_EQ(built->statement.linking_tag, f.claim.linking_tag);
  }
}

TEST(LogMembership, ConstructionLimits) {
  const MembershipFixture f = testing::known_answer_fixture();
  // The parameters are gamma, beta and max_attempts. A budget of 0 is an error even though gamma -
  // beta = 524210 leaves ample room.
  EXPECT_EQ(error_of(f.prove({524288, 78, 0})), MUROK_MP_ERR_LIMIT_EXCEEDED);
  // beta not below gamma accepts no attempt: all of them are spent.
  EXPECT_EQ(error_of(f.prove({78, 78, 3})), MUROK_MP_ERR_LIMIT_EXCEEDED);
  // Here gamma is one below beta. An unsigned 77 - 78 would wrap to a huge limit and accept
  // everything, so this row holds the construction to treating the case as no room at all.
  EXPECT_EQ(error_of(f.prove({77, 78, 3})), MUROK_MP_ERR_LIMIT_EXCEEDED);
  // The known-answer fixture keeps its second attempt, so one attempt is not enough.
  EXPECT_EQ(error_of(f.prove({524288, 78, 1})), MUROK_MP_ERR_LIMIT_EXCEEDED);
  // The budget counts attempts, not the highest counter: 2 allows k = 0 and k = 1, and k = 1 is
  // the one kept.
  EXPECT_TRUE(f.prove({524288, 78, 2}).has_value());

  // Only the domain flag changes and seal is not run again, so the leaf and the linking tag still
  // belong to the good secret and the flag is the sole reason to refuse.
  MembershipFixture bad_secret = f;
  bad_secret.secret[0].domain = kNttDomain;
  EXPECT_EQ(error_of(bad_secret.prove()), MUROK_MP_ERR_DOMAIN);
  MembershipFixture bad_leaf = f;
  // Leaf 3 is a decoy, since the real one sits at 37, so this shows that the whole ring is checked
  // and not just the spent leaf. kQ is the smallest unreduced value and is congruent to 0.
  bad_leaf.ring[3][1].coeffs[0] = kQ;
  EXPECT_EQ(error_of(bad_leaf.prove()), MUROK_MP_ERR_DOMAIN);
}

TEST(LogMembership, StatementAndProofOfDifferentAttemptsDoNotMatch) {
  const MembershipFixture f = testing::known_answer_fixture();
  const LogMembershipV3 kept = *f.prove();
  const MembershipBases bases = derive_membership_bases(f.claim.same_witness_seed, f.masking_seed);
  // Starts at 2 because the fixture keeps k = 1; that counter would rebuild the kept proof itself
  // and match it.
  for (std::uint16_t k = 2; k < 6; ++k) {
    // The kept proof serves here only as the fold record: its fold part and digests are carried
    // over and its responses ignored, so the attempts differ just in their same-witness half.
    const LogMembershipV3 other = log_membership_attempt_v3(f.claim, f.secrets(), bases, kept.proof, k);
    EXPECT_NE(other.statement.masked_anchor, kept.statement.masked_anchor);
    EXPECT_EQ(verify_log_membership_v3(kept.statement, other.proof, kMembershipBoundParams),
              MUROK_MP_ERR_INVALID_PROOF);
    // The attempts above are not tested against the bound, so other.proof may be refused for its
    // size. kept.proof is known to be within it, so in this direction the refusal must come from
    // the mismatch.
    EXPECT_EQ(verify_log_membership_v3(other.statement, kept.proof, kMembershipBoundParams),
              MUROK_MP_ERR_INVALID_PROOF);
  }
}

// ---- forged proofs ------------------------------------------------------------------------------

// The checks of verify_log_membership_v3 as independent probes, so a forgery can show that exactly
// the check it targets refuses it.
enum class Check { kDomain, kPath, kInclusion, kFold, kBound, kSameWitness, kTranscript };

// Runs every probe without stopping at the first failure and returns all that fail. An exact
// comparison with a one-element set therefore proves both that the targeted check refuses and that
// the others accept. params matters to the bound probe alone.
std::set<Check> failing_checks(const LogMembershipPublicV3& s, const LogMembershipProofV3& p,
                               const MembershipBoundParams& params) {
  std::set<Check> failing;
  using lattice::validate_polyvec_coeff_domain;
  // w_same, w_linking and z_secret are not looked at here; a malformed w_same or w_linking is
  // reported by the same-witness check instead.
  if (!validate_polyvec_coeff_domain(s.masked_anchor) || !validate_polyvec_coeff_domain(s.anchor_base) ||
      !validate_polyvec_coeff_domain(s.linking_tag) || !validate_polyvec_coeff_domain(p.fold.final_commitment) ||
      !validate_polyvec_coeff_domain(p.fold.final_opening) || !lattice::is_valid_coeff_operand(p.z_anchor_blinding))
    failing.insert(Check::kDomain);
  for (std::size_t i = 0; i < kFoldLevels; ++i)
    if (p.path_digests[i] != p.fold.layers[i].folded_digest) failing.insert(Check::kPath);
  // This digest covers the ring root, the binding, the fold and the path digests, so a change to
  // any of these also fails here unless the digest is recomputed.
  if (verify_hidden_membership_inclusion_digest_v6(s, p) != MUROK_OK) failing.insert(Check::kInclusion);
  if (verify_log_fold_proof_v3(s.ring_root, s.binding(), p.fold) != MUROK_OK) failing.insert(Check::kFold);
  if (check_poly_bound(p.z_anchor_blinding, params) != MUROK_OK || check_polyvec_bound(p.z_secret, params) != MUROK_OK)
    failing.insert(Check::kBound);
  // The challenge is derived again from the values under test. A forger cannot keep the old
  // challenge after changing something the transcript absorbs, which is why altered records go
  // through reprove.
  MurokMerlinTranscript t = build_membership_transcript(s, p);
  if (verify_same_witness_v3(s, p, same_witness_challenge(t)) != MUROK_OK) failing.insert(Check::kSameWitness);
  if (log_membership_transcript_digest(s, p) != p.transcript_digest) failing.insert(Check::kTranscript);
  return failing;
}

// A prover that runs the same-witness half honestly over whatever fold record it is given: the
// challenge, the responses and the transcript digest all fit the record, so only the check that
// reads the forged field can tell. Takes the first attempt whose responses are within the bound.
LogMembershipV3 reprove(const LogMembershipClaimV3& claim, const MembershipFixture& f,
                        const LogMembershipProofV3& record, const MembershipBases& bases) {
  // Has no attempt limit and relies on one within the bound turning up. The accepted counter may
  // differ from that of the honest proof, because an altered record leads to another challenge and
  // so to other responses.
  for (std::uint16_t k = 0;; ++k) {
    const LogMembershipV3 candidate = log_membership_attempt_v3(claim, f.secrets(), bases, record, k);
    if (check_polyvec_bound(candidate.proof.z_secret, kMembershipBoundParams) == MUROK_OK) return candidate;
  }
}

// Derives the bases from the claim and the fixture's masking seed. The overload above exists for
// callers that replace a base, as the edge test does with a zero anchor base.
LogMembershipV3 reprove(const LogMembershipClaimV3& claim, const MembershipFixture& f,
                        const LogMembershipProofV3& record) {
  return reprove(claim, f, record, derive_membership_bases(claim.same_witness_seed, f.masking_seed));
}

// Recomputes the hidden inclusion digest over an altered fold record.
void reseal_inclusion(const MembershipFixture& f, LogMembershipProofV3& record) {
  // Call this after the last change to the fold or the path digests; a later change would make the
  // inclusion check fail as well. It seals over the fixture's own ring root, so a test that
  // changes the root computes the digest itself.
  record.hidden_inclusion_digest =
      hidden_inclusion_digest_v6(f.claim.ring_root, f.claim.binding, record.fold, record.path_digests);
}

TEST(LogMembership, RefuseForgeriesAtTheCheckTheyTarget) {
  const MembershipFixture f = testing::known_answer_fixture();
  const LogMembershipV3 valid = *f.prove();
  // The baseline has to be free of failures, otherwise a row's set could contain a check that its
  // forgery did not break.
  ASSERT_TRUE(failing_checks(valid.statement, valid.proof, kMembershipBoundParams).empty());

  struct Case {
    const char* name;
    std::function<LogMembershipV3()> forge;
    MurokErrorCode want;
    std::set<Check> refused_by;  // left empty for the domain rows
  };
  // Applies the change before the same-witness half is computed. The inner lambda copies alter
  // because it outlives this call, while f and valid are locals of the test that outlive the
  // table.
  auto altered_record = [&](std::function<void(LogMembershipProofV3&)> alter) {
    return [&f, &valid, alter] {
      LogMembershipProofV3 record = valid.proof;
      alter(record);
      return reprove(f.claim, f, record);
    };
  };
  // Edits the finished proof and recomputes nothing; an alteration that should get past the
  // transcript check has to refresh the digest itself.
  auto altered = [&](std::function<void(LogMembershipV3&)> alter) {
    return [&valid, alter] {
      LogMembershipV3 forged = valid;
      alter(forged);
      return forged;
    };
  };
  // Each domain row also breaks a path digest: the domain checks come before every digest check.
  auto break_path = [](LogMembershipV3& m) { m.proof.path_digests[0][0] ^= 1; };
  const Case cases[] = {
      {"masked anchor in the ntt domain",
       altered([&](auto& m) {
         m.statement.masked_anchor[1].domain = kNttDomain;
         break_path(m);
       }),
       MUROK_MP_ERR_DOMAIN,
       {}},
      {"final opening domain flag",
       altered([&](auto& m) {
         m.proof.fold.final_opening[0].domain = kNttDomain;
         break_path(m);
       }),
       MUROK_MP_ERR_DOMAIN,
       {}},
      {"z_anchor_blinding in the ntt domain",
       altered([&](auto& m) {
         m.proof.z_anchor_blinding.domain = kNttDomain;
         break_path(m);
       }),
       MUROK_MP_ERR_DOMAIN,
       {}},
      // Read only by the same-witness check.
      {"w_same in the ntt domain",
       altered([](auto& m) { m.proof.w_same[0].domain = kNttDomain; }),
       MUROK_MP_ERR_DOMAIN,
       {}},
      {"w_linking unreduced", altered([](auto& m) { m.proof.w_linking[1].coeffs[4] = kQ; }), MUROK_MP_ERR_DOMAIN, {}},
      // Records resealed so that only the targeted check refuses.
      {"path digest",
       altered_record([&](auto& r) {
         r.path_digests[2][0] ^= 1;
         reseal_inclusion(f, r);
       }),
       MUROK_MP_ERR_INVALID_PROOF,
       {Check::kPath}},
      {"last path digest",
       altered_record([&](auto& r) {
         // The last byte of the last level, so a comparison that stops one level or one byte short
         // would be noticed.
         r.path_digests[kFoldLevels - 1][31] ^= 1;
         reseal_inclusion(f, r);
       }),
       MUROK_MP_ERR_INVALID_PROOF,
       {Check::kPath}},
      {"hidden inclusion digest",
       altered_record([](auto& r) { r.hidden_inclusion_digest[9] ^= 1; }),
       MUROK_MP_ERR_INVALID_PROOF,
       {Check::kInclusion}},
      {"fold seed of level 3",
       altered_record([&](auto& r) {
         r.fold.layers[3].challenge_seed[0] ^= 1;
         reseal_inclusion(f, r);
       }),
       MUROK_MP_ERR_INVALID_PROOF,
       {Check::kFold}},
      {"fold transcript digest",
       altered_record([&](auto& r) {
         r.fold.fold_transcript_digest[0] ^= 1;
         reseal_inclusion(f, r);
       }),
       MUROK_MP_ERR_INVALID_PROOF,
       {Check::kFold}},
      {"final opening coefficient",
       altered_record([&](auto& r) {
         // Adding 1 modulo q keeps the coefficient reduced, so the domain check still passes and
         // the opening merely stops matching the final commitment.
         r.fold.final_opening[1].coeffs[3] = (r.fold.final_opening[1].coeffs[3] + 1) % kQ;
         reseal_inclusion(f, r);
       }),
       MUROK_MP_ERR_INVALID_PROOF,
       {Check::kFold}},
      {"z_secret coefficient",
       altered([](auto& m) {
         m.proof.z_secret[0].coeffs[17] = (m.proof.z_secret[0].coeffs[17] + 1) % kQ;
         // Without a fresh digest the transcript check would fail too and hide which check caught
         // the response.
         m.proof.transcript_digest = log_membership_transcript_digest(m.statement, m.proof);
       }),
       MUROK_MP_ERR_INVALID_PROOF,
       {Check::kSameWitness}},
      {"z_anchor_blinding coefficient (the first relation only)",
       altered([](auto& m) {
         // The verifier's relations are A·z_secret + B·z_anchor_blinding = w_same + c·M and
         // H·z_secret = w_linking + c·T. This response occurs in the first only.
         m.proof.z_anchor_blinding.coeffs[100] = (m.proof.z_anchor_blinding.coeffs[100] + 1) % kQ;
         m.proof.transcript_digest = log_membership_transcript_digest(m.statement, m.proof);
       }),
       MUROK_MP_ERR_INVALID_PROOF,
       {Check::kSameWitness}},
      {"linking tag of another secret (the second relation only)",
       [&] {
         LogMembershipClaimV3 claim = f.claim;
         // T occurs only in the second relation, and reprove derives a challenge over the false
         // tag, so the first relation and the transcript digest still hold.
         claim.linking_tag[1].coeffs[0] = (claim.linking_tag[1].coeffs[0] + 1) % kQ;
         return reprove(claim, f, valid.proof);
       },
       MUROK_MP_ERR_INVALID_PROOF,
       {Check::kSameWitness}},
      {"transcript digest",
       altered([](auto& m) { m.proof.transcript_digest[31] ^= 1; }),
       MUROK_MP_ERR_INVALID_PROOF,
       {Check::kTranscript}},
  };
  for (const Case& c : cases) {
    const LogMembershipV3 forged = c.forge();
    EXPECT_EQ(verify_log_membership_v3(forged.statement, forged.proof, kMembershipBoundParams), c.want) << c.name;
    // The true ring is supplied, so checking against it must not change the error code of any row.
    EXPECT_EQ(verify_log_membership_v3_with_ring(f.ring_view(), forged.statement, forged.proof, kMembershipBoundParams),
              c.want)
        << c.name;
    // Domain rows break a path digest or hold malformed operands on purpose, so only their error
    // code is compared, not a set of failing checks.
    if (!c.refused_by.empty()) {
      EXPECT_EQ(failing_checks(forged.statement, forged.proof, kMembershipBoundParams), c.refused_by) << c.name;
    }
  }
}

TEST(LogMembership, RefuseRingsThatDoNotMatch) {
  const MembershipFixture f = testing::known_answer_fixture();
  const LogMembershipV3 valid = *f.prove();
  auto verify_with = [&](const std::vector<PolyVec<2>>& ring, const LogMembershipV3& m) {
    return verify_log_membership_v3_with_ring(Ring(ring.data(), kRingSize), m.statement, m.proof,
                                              kMembershipBoundParams);
  };
  std::vector<PolyVec<2>> ntt_leaf = f.ring;
  ntt_leaf[5][0].domain = kNttDomain;
  EXPECT_EQ(verify_with(ntt_leaf, valid), MUROK_MP_ERR_DOMAIN);
  std::vector<PolyVec<2>> unreduced_leaf = f.ring;
  // The last coefficient of the last leaf, so a range check that ends early would miss it.
  unreduced_leaf[63][1].coeffs[255] = kQ;
  EXPECT_EQ(verify_with(unreduced_leaf, valid), MUROK_MP_ERR_DOMAIN);
  std::vector<PolyVec<2>> swapped = f.ring;
  // The leaves are the same but their order differs. The root is a digest over the ordered list,
  // so a reordered ring no longer matches it.
  std::swap(swapped[0], swapped[1]);
  EXPECT_EQ(verify_with(swapped, valid), MUROK_MP_ERR_INVALID_PROOF);

  // The statement names another ring's root and everything is resealed over that root, while the
  // fold is over this ring: only the root comparison refuses it.
  {
    LogMembershipClaimV3 claim = f.claim;
    claim.ring_root = *digest_polyvec_list(kRingLeavesLabel, swapped);
    LogMembershipProofV3 record = valid.proof;
    record.hidden_inclusion_digest =
        hidden_inclusion_digest_v6(claim.ring_root, claim.binding, record.fold, record.path_digests);
    EXPECT_EQ(verify_with(f.ring, reprove(claim, f, record)), MUROK_MP_ERR_INVALID_PROOF);
  }

  // A fold over other leaves under this ring's root: the transcript is consistent, so only the
  // fold against the ring refuses it.
  LogMembershipProofV3 record = valid.proof;
  // The fold is opened with this ring's root although it runs over the swapped leaves; the fold
  // prover does not compare the two.
  record.fold = *prove_log_fold_v3(Ring(swapped.data(), kRingSize), f.claim.ring_root, f.claim.binding);
  for (std::size_t i = 0; i < kFoldLevels; ++i) record.path_digests[i] = record.fold.layers[i].folded_digest;
  reseal_inclusion(f, record);
  const LogMembershipV3 foreign_fold = reprove(f.claim, f, record);
  EXPECT_TRUE(failing_checks(foreign_fold.statement, foreign_fold.proof, kMembershipBoundParams).empty());
  // Verification without a ring has no leaves to fold, so it accepts this proof. Tying the fold to
  // the actual ring is the job of the variant that takes one.
  EXPECT_EQ(verify_log_membership_v3(foreign_fold.statement, foreign_fold.proof, kMembershipBoundParams), MUROK_OK);
  EXPECT_EQ(verify_with(f.ring, foreign_fold), MUROK_MP_ERR_INVALID_PROOF);
}

TEST(LogMembership, SameWitnessCheckRefusesAMalformedChallenge) {
  const MembershipFixture f = testing::known_answer_fixture();
  const LogMembershipV3 valid = *f.prove();
  MurokMerlinTranscript t = build_membership_transcript(valid.statement, valid.proof);
  Poly c = same_witness_challenge(t);
  EXPECT_EQ(verify_same_witness_v3(valid.statement, valid.proof, c), MUROK_OK);
  // kQ is congruent to 0, so the arithmetic alone could treat it as a zero coefficient. The result
  // must be a domain error, not a failed relation.
  c.coeffs[0] = kQ;
  EXPECT_EQ(verify_same_witness_v3(valid.statement, valid.proof, c), MUROK_MP_ERR_DOMAIN);
}

// Masking seed chosen so that the kept attempt's largest |z_secret| coefficient is exactly 524209,
// the largest the bound gamma - beta = 524210 admits.
TEST(LogMembership, BoundIsStrictAtItsEdge) {
  MembershipFixture f = testing::known_answer_fixture();
  // No new seal is needed: the leaf, the ring root and the linking tag do not depend on the
  // masking seed.
  f.masking_seed = testing::byte_pattern(1, 7);
  const LogMembershipV3 edge = *f.prove();
  std::uint64_t largest = 0;
  // Coefficients are stored as residues, so a small negative value appears close to q. The centred
  // magnitude measures its distance from zero, and q - 5 counts as 5.
  for (const Poly& p : edge.proof.z_secret.polys)
    for (std::uint64_t c : p.coeffs) largest = std::max(largest, centred_magnitude(c));
  // A precondition of the cases below. If a change to the sampling or the transcript moves this
  // value, another masking seed has to be found.
  ASSERT_EQ(largest, 524209u);
  EXPECT_EQ(verify_log_membership_v3(edge.statement, edge.proof, kMembershipBoundParams), MUROK_OK);
  // One less of room: only the bound can refuse, as nothing else reads beta.
  const MembershipBoundParams tighter{524288, 79, 512};
  // The limit is now 524288 - 79 = 524209, and a magnitude must be strictly below it, so the
  // largest coefficient of 524209 is just refused.
  EXPECT_EQ(failing_checks(edge.statement, edge.proof, tighter), std::set<Check>{Check::kBound});
  EXPECT_EQ(verify_log_membership_v3(edge.statement, edge.proof, tighter), MUROK_MP_ERR_INVALID_PROOF);
  EXPECT_EQ(verify_log_membership_v3_with_ring(f.ring_view(), edge.statement, edge.proof, tighter),
            MUROK_MP_ERR_INVALID_PROOF);
  // With a zero anchor base no relation reads z_anchor_blinding, so its bound stands alone.
  MembershipBases bases = derive_membership_bases(f.claim.same_witness_seed, f.masking_seed);
  // With B = 0 the masked anchor is the bare leaf and the term B·z_anchor_blinding vanishes, so
  // the response can be overwritten without breaking a relation.
  bases.anchor_base = PolyVec<2>{};
  // Each magnitude is tried with both signs, q - 524209 standing for -524209. The first pair is
  // the largest admitted, the second equals the limit of 524210.
  const std::pair<std::uint64_t, MurokErrorCode> anchor_cases[] = {{524209, MUROK_OK},
                                                                   {kQ - 524209, MUROK_OK},
                                                                   {524210, MUROK_MP_ERR_INVALID_PROOF},
                                                                   {kQ - 524210, MUROK_MP_ERR_INVALID_PROOF}};
  for (const auto& [coefficient, want] : anchor_cases) {
    LogMembershipV3 m = reprove(f.claim, f, edge.proof, bases);
    m.proof.z_anchor_blinding.coeffs[0] = coefficient;
    m.proof.transcript_digest = log_membership_transcript_digest(m.statement, m.proof);
    EXPECT_EQ(verify_log_membership_v3(m.statement, m.proof, kMembershipBoundParams), want) << coefficient;
    if (want != MUROK_OK) {
      EXPECT_EQ(failing_checks(m.statement, m.proof, kMembershipBoundParams), std::set<Check>{Check::kBound});
    }
  }

  // beta equal to gamma is refused at the first bound check, after everything before it passed.
  const MembershipBoundParams equal{524288, 524288, 512};
  // The limit is 0 here, and no magnitude is strictly below 0, so even an all-zero response would
  // be refused.
  EXPECT_EQ(failing_checks(edge.statement, edge.proof, equal), std::set<Check>{Check::kBound});
  EXPECT_EQ(verify_log_membership_v3(edge.statement, edge.proof, equal), MUROK_MP_ERR_INVALID_PROOF);
}

}  // namespace
}  // namespace murok::proofs::native
