/*
 * Tests the bitness proof from its hashed values up to the full verifier and its byte encoding.
 * Known answers over a synthetic proof fix the digests, signs and challenges, and two algebraic
 * tests cover the weighted sum and the statement differences. A proof that verifies is then
 * altered one field at a time to show which check refuses it. The same valid proof is encoded, cut
 * short and edited in place to exercise the decoder.
 */
#include "murokcore/proofs/native/bitness_aggregation.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "murokcore/lattice/commitment_test_support.h"
#include "murokcore/proofs/native/bitness_aggregation_q28.h"
#include "murokcore/proofs/native/range_test_support.h"
#include "primitives/blake3.h"

namespace murok::proofs::native {
namespace {

using lattice::kQ;
using lattice::kQMinus1;
using lattice::PolyVec;
using namespace testing;
using common::testing::error_of;

// Labels, field order and widths all feed these hashes, so a change in the framing shows up here
// as a different value even when prover and verifier still agree with each other.
TEST(Bitness, DigestsWeightsAndChallengeMatchKnownAnswers) {
  const SyntheticBitness b;
  const auto& k = range_proof_vectors().at("bitness");
  const HiddenAmountStatement s = b.statement();
  EXPECT_EQ(common::to_hex(b.proof.t_seed), std::string(k.at("t_seed").as_string()));
  std::vector<std::uint64_t> weights;
  for (std::uint32_t i = 0; i < kAmountBits; ++i)
    weights.push_back(bitness_aggregation_weight_v7(b.proof.t_seed, s, i, b.bits[i]));
  std::vector<std::uint64_t> want;
  for (const auto& w : k.at("weights").as_array()) want.push_back(w.to_number<std::uint64_t>());
  EXPECT_EQ(weights, want);
  EXPECT_EQ(bitness_global_challenge_v7(s, 5, b.bits[5], b.v, b.x, b.proof.t_seed, b.proof.t0, b.proof.t1),
            k.at("challenge_bit5").to_number<std::uint64_t>());
  // One object draws every bit's challenge: a draw leaves the shared start as it found it.
  const BitnessChallenges challenges(s, b.proof.t_seed, b.proof.t0, b.proof.t1);
  (void)challenges.of(4, b.bits[4], b.x, b.v);
  EXPECT_EQ(challenges.of(5, b.bits[5], b.v, b.x), k.at("challenge_bit5").to_number<std::uint64_t>());
  EXPECT_EQ(common::to_hex(bitness_aggregated_digest_v7(s, b.bits, b.proof)),
            std::string(k.at("proof_digest").as_string()));
  EXPECT_EQ(common::to_hex(primitives::blake3(lattice::to_bytes(weighted_bit_commitment_sum(b.bits)))),
            std::string(k.at("weighted_sum_image_blake3").as_string()));
}

TEST(Bitness, WeightedSumOfSingleAndEmptyLists) {
  EXPECT_EQ(weighted_bit_commitment_sum({}), PolyVec<5>{});
  SplitMix64 rng(11);
  std::vector<lattice::MlweAmountCommitmentV5> bits(40);
  // The other 39 entries stay default and add nothing, so the sum must be this one vector times
  // its weight. Index 33 is past the point where powers of two exceed q: 2^33 = 8589934592 = 51 *
  // q + 33554381, so the weight is 33554381.
  bits[33] = synthetic_commitment(rng, 3, 33);
  EXPECT_EQ(weighted_bit_commitment_sum(bits), lattice::scalar_mul_polyvec(bits[33].commitment, lattice::pow_mod(2, 33)));
}

TEST(Bitness, StatementDifferenceOfTheTrueBitOpensWithZeroMessage) {
  const lattice::AmountCrs& crs = range_crs();
  const lattice::Seed blinding = lattice::testing::seed_of(0x42);
  // A commitment has the form A*w + e, so subtracting two of them under the same matrix subtracts
  // their witnesses and errors. Committing to the same bit value as the public one makes the
  // message in member 0 cancel, which leaves a difference that opens to zero.
  for (std::uint64_t bit : {0, 1}) {
    const lattice::CommittedAmount c =
        lattice::mlwe_commit_amount_v6_with_blinding_seed(crs, lattice::kRolePublicBasis, 9, bit, blinding);
    // The public commitment is chosen by the commitment's own index, here 9, and the role is the
    // public basis role that the function uses.
    auto [diff, basis] = bitness_statement_diff(c.commitment, bit, crs);
    PolyVec<6> w = c.opening.witness;
    lattice::polyvec_sub_assign(w, basis.witness);
    PolyVec<5> e = c.opening.error;
    lattice::polyvec_sub_assign(e, basis.error);
    EXPECT_EQ(w[0], lattice::Poly{});
    EXPECT_EQ(crs.mul_add(w, e), diff);
    // The overload that takes a seed and context derives the matrix itself and must reach the same
    // difference.
    EXPECT_EQ(diff, bitness_statement_diff(c.commitment, bit, range_crs_seed(), range_context()).first);
  }
}

TEST(Bitness, AcceptsAValidProof) {
  const DegenerateAmount& a = degenerate_amount();
  EXPECT_EQ(check_bitness_aggregated_proof_v7(a.statement(), a.bits, a.bitness), BitnessCheck::kAccepted);
  EXPECT_TRUE(verify_bitness_aggregated_proof_v7(a.statement(), a.bits, a.bitness));
}

// Each row alters the valid proof and names the check that must refuse it. The checks run in order,
// so reporting that check proves every earlier one passed. (The strict norm check cannot fail after
// the norm-value check: a reduced vector with a zero member 0 stays within both squared bounds.)
TEST(Bitness, VerifierReachesEveryCheck) {
  const DegenerateAmount& a = degenerate_amount();
  using Proof = BitnessAggregatedProofV7;
  // The split of bit 0 is (challenge, 0) in this proof, since c0 alone already equals the global
  // challenge.
  const std::uint64_t e0 = a.bitness.challenge_splits[0].c0;  // bit 0's global challenge
  struct Row {
    const char* name;
    std::function<void(Proof&)> change;
    BitnessCheck refused_by;
  };
  // Some rows rest on what each value feeds. The pair {q, e0} still sums to e0 mod q, so only the
  // range check can object. t0 is hashed into each bit's challenge, so changing it breaks the sums
  // before any relation is tried, whereas z0 is not hashed there and fails its own relation.
  // Swapping pair 0 keeps the sum and moves the challenge from V_0 to X_0; the zero branch still
  // holds because V_0 is zero for this amount, so the one branch refuses.
  const Row rows[] = {
      {"63 pairs", [](Proof& p) { p.challenge_splits.pop_back(); }, BitnessCheck::kCounts},
      {"t seed", [](Proof& p) { p.t_seed[5] ^= 1; }, BitnessCheck::kTSeed},
      {"t1 in the NTT domain", [](Proof& p) { p.t1[2].domain = lattice::kNttDomain; }, BitnessCheck::kMaskCommitments},
      {"e1 unreduced", [](Proof& p) { p.e1[4].coeffs[9] = kQ; }, BitnessCheck::kResponses},
      {"z1 message slot", [](Proof& p) { p.z1[0].coeffs[255] = 1; }, BitnessCheck::kMessageSlot},
      {"witness_linf + 1", [](Proof& p) { p.witness_linf += 1; }, BitnessCheck::kNormValues},
      {"error_linf - 1", [](Proof& p) { p.error_linf -= 1; }, BitnessCheck::kNormValues},
      {"c0 = q with the right sum", [=](Proof& p) { p.challenge_splits[0] = {kQ, e0}; }, BitnessCheck::kChallengeRange},
      {"c1 = q on bit 40",
       [](Proof& p) { p.challenge_splits[40].c1 = kQ; }, BitnessCheck::kChallengeRange},
      {"c0 + 1 on bit 7", [](Proof& p) { p.challenge_splits[7].c0 += 1; }, BitnessCheck::kChallengeSum},
      {"t0 changed", [](Proof& p) { p.t0[0].coeffs[0] = lattice::add_mod(p.t0[0].coeffs[0], 1); },
       BitnessCheck::kChallengeSum},
      {"z0 changed", [](Proof& p) { p.z0[3].coeffs[3] = lattice::add_mod(p.z0[3].coeffs[3], 1); },
       BitnessCheck::kZeroBranchRelation},
      {"pair 0 swapped", [](Proof& p) { std::swap(p.challenge_splits[0].c0, p.challenge_splits[0].c1); },
       BitnessCheck::kOneBranchRelation},
      {"e1 changed", [](Proof& p) { p.e1[1].coeffs[1] = lattice::add_mod(p.e1[1].coeffs[1], 1); },
       BitnessCheck::kOneBranchRelation},
      {"digest", [](Proof& p) { p.digest[31] ^= 1; }, BitnessCheck::kDigest},
  };
  const HiddenAmountStatement s = a.statement();
  for (const Row& row : rows) {
    // Each row starts from a fresh copy, so alterations do not add up.
    Proof p = a.bitness;
    row.change(p);
    // Keep the norms true unless the row is about them, and reseal the digest unless it is the
    // digest row, so that only the named check can refuse.
    if (row.refused_by != BitnessCheck::kNormValues && lattice::validate_polyvec_coeff_domain(p.z0) &&
        lattice::validate_polyvec_coeff_domain(p.z1) && lattice::validate_polyvec_coeff_domain(p.e0) &&
        lattice::validate_polyvec_coeff_domain(p.e1)) {
      p.witness_linf = std::max(lattice::mlwe_polyvec_norm_inf(p.z0), lattice::mlwe_polyvec_norm_inf(p.z1));
      p.error_linf = std::max(lattice::mlwe_polyvec_norm_inf(p.e0), lattice::mlwe_polyvec_norm_inf(p.e1));
    }
    // The digest function needs at least as many pairs as bits, so the row with 63 pairs is not
    // resealed; the count check refuses it before the digest matters.
    if (row.refused_by != BitnessCheck::kDigest && p.challenge_splits.size() == kAmountBits)
      p.digest = bitness_aggregated_digest_v7(s, a.bits, p);
    EXPECT_EQ(check_bitness_aggregated_proof_v7(s, a.bits, p), row.refused_by) << row.name;
  }

  // The other half of the count check: 64 pairs but only 63 bit commitments.
  EXPECT_EQ(check_bitness_aggregated_proof_v7(s, std::span(a.bits).first(63), a.bitness), BitnessCheck::kCounts);
  lattice::MlweAmountCommitmentV5 other_amount = a.amount;
  // The amount's commitment digest is hashed into the t seed, so a proof made for one amount fails
  // at the seed check when presented with another.
  other_amount.commitment_digest[0] ^= 1;
  const HiddenAmountStatement other{s.role, s.index, other_amount, s.crs, s.context};
  EXPECT_EQ(check_bitness_aggregated_proof_v7(other, a.bits, a.bitness), BitnessCheck::kTSeed);
}

TEST(BitnessCodec, RoundTripsInItsSize) {
  const BitnessAggregatedProofV7& proof = degenerate_amount().bitness;
  common::Bytes out;
  ASSERT_EQ(append_bitness_aggregated_q28_v8(out, proof), MUROK_OK);
  ASSERT_EQ(out.size(), 29908u);
  EXPECT_TRUE(std::equal(proof.t_seed.begin(), proof.t_seed.end(), out.begin()));
  // The pair count follows the 32-byte t seed and 32 polynomials of 900 bytes each, which puts it
  // at offset 28832 and the first pair at 28836.
  EXPECT_EQ(common::load_le32(out.data() + 32 + 28800), 64u);
  RangeQ28Cursor cursor(out);
  EXPECT_EQ(decode_bitness_aggregated_q28_v8(cursor), proof);
  EXPECT_EQ(cursor.remaining(), 0u);

  // Each strict prefix, from empty to one byte short, must report that the bytes ran out, wherever
  // the cut falls.
  for (std::size_t n = 0; n < out.size(); ++n) {
    RangeQ28Cursor short_cursor(common::ByteSpan(out).first(n));
    ASSERT_EQ(error_of(decode_bitness_aggregated_q28_v8(short_cursor)), MUROK_MP_ERR_INVALID_ARG) << n;
  }
  // The buffer keeps its full length, so for 0 and 63 the bytes would suffice and the refusal can
  // come only from the count.
  for (std::uint32_t count : {0u, 63u, 65u, 0xFFFFFFFFu}) {
    common::Bytes changed = out;
    common::store_le32(changed.data() + 32 + 28800, count);
    RangeQ28Cursor c(changed);
    EXPECT_EQ(error_of(decode_bitness_aggregated_q28_v8(c)), MUROK_MP_ERR_DOMAIN) << count;
  }
  // Pair values are taken as read; the verifier checks their range.
  common::Bytes big_pair = out;
  // Overwrites c0 of pair 0 with q, one more than the largest value the verifier accepts.
  common::store_le64(big_pair.data() + 32 + 28800 + 4, kQ);
  RangeQ28Cursor big(big_pair);
  EXPECT_EQ(decode_bitness_aggregated_q28_v8(big)->challenge_splits[0].c0, kQ);

  BitnessAggregatedProofV7 bad = proof;
  bad.z1[0].domain = lattice::kNttDomain;
  common::Bytes partial;
  EXPECT_EQ(append_bitness_aggregated_q28_v8(partial, bad), MUROK_MP_ERR_DOMAIN);
  // The t seed, t0, t1, z0 and e0 were appended, 18932 bytes in all; z1 fails at its first member
  // and leaves nothing of its own.
  EXPECT_EQ(partial.size(), 32 + 3 * 4500 + 5400u);  // up to the PolyVec that failed
}

}  // namespace
}  // namespace murok::proofs::native
