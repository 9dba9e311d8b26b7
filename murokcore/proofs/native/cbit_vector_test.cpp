/*
 * Checks the folding challenge, the statement digest and the coefficient lists against stored
 * known answers and against values that can be worked out by hand. The known answers hold only for
 * exactly the inputs they were made from, so the synthetic statement is drawn from a fixed seed in
 * a fixed order. The remaining checks change one input at a time and look at which outputs move
 * and which stay.
 */
#include "murokcore/proofs/native/cbit_vector.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "murokcore/proofs/native/range_test_support.h"

namespace murok::proofs::native {
namespace {

using lattice::kQ;
using lattice::kQMinus1;
using namespace testing;

std::vector<std::uint64_t> u64_list(const boost::json::value& v) {
  std::vector<std::uint64_t> out;
  for (const auto& x : v.as_array()) out.push_back(x.to_number<std::uint64_t>());
  return out;
}

// The synthetic statement of the "folded" known answers, drawn from seed 5.
struct FoldedStatement {
  lattice::MlweAmountCommitmentV5 amount;
  Digest32 bitness_digest;
  Digest32 cbit_root;
  lattice::Seed crs = range_crs_seed();
  FoldedStatement() {
    // Every draw advances the generator, so swapping two of these lines changes the fields and
    // breaks the known answers.
    SplitMix64 rng(5);
    amount.commitment = rng.polyvec<5>();
    amount.commitment_digest = rng.digest();
    amount.crs_digest = rng.digest();
    bitness_digest = rng.digest();
    cbit_root = rng.digest();
  }
  HiddenAmountStatement statement() const { return {1, 2, amount, crs, range_context()}; }
};

TEST(CbitVector, FoldingChallengeAndStatementDigestMatchKnownAnswers) {
  const auto& k = range_proof_vectors().at("folded");
  const FoldedStatement f;
  EXPECT_EQ(folded_cbit_eta_v11(f.statement(), f.bitness_digest, f.cbit_root), k.at("eta").to_number<std::uint64_t>());
  EXPECT_EQ(common::to_hex(cbit_vector_statement_digest_v12(f.statement())),
            std::string(k.at("statement_digest").as_string()));
}

TEST(CbitVector, CoefficientLists) {
  const std::vector<std::uint64_t> weighted = cbit_weighted_coefficients_v12();
  ASSERT_EQ(weighted.size(), 64u);
  EXPECT_EQ(weighted[0], 1u);
  EXPECT_EQ(weighted[1], 2u);
  EXPECT_EQ(weighted[2], 4u);
  // 2^27 = 134217728 is the last power below q = 167772161; the next is 268435456 - 167772161 =
  // 100663295, so this pair catches a missing reduction.
  EXPECT_EQ(weighted[27], 134217728u);
  EXPECT_EQ(weighted[28], 100663295u);
  EXPECT_EQ(weighted[63], lattice::pow_mod(2, 63));

  EXPECT_EQ(cbit_algebraic_coefficients_v12(1), std::vector<std::uint64_t>(64, 1));
  // q - 1 acts as -1, so its powers alternate between 1 and q - 1.
  const std::vector<std::uint64_t> alternating = cbit_algebraic_coefficients_v12(kQMinus1);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(alternating[i], i % 2 ? kQMinus1 : 1) << i;
  EXPECT_EQ(cbit_algebraic_coefficients_v12(kQ + 3), cbit_algebraic_coefficients_v12(3));
}

TEST(CbitVector, OrCoefficientsMatchKnownAnswersAndFollowTheirBranch) {
  const SyntheticBitness b;
  const HiddenAmountStatement s = b.statement();
  const auto& k = range_proof_vectors().at("folded");
  EXPECT_EQ(cbit_or_coefficients_v12(s, b.bits, b.proof, true), u64_list(k.at("or_zero_seed4")));
  EXPECT_EQ(cbit_or_coefficients_v12(s, b.bits, b.proof, false), u64_list(k.at("or_one_seed4")));

  // One pair or one bit too few gives no list at all, not a shorter one.
  BitnessAggregatedProofV7 short_pairs = b.proof;
  short_pairs.challenge_splits.pop_back();
  EXPECT_EQ(cbit_or_coefficients_v12(s, b.bits, short_pairs, true), std::nullopt);
  EXPECT_EQ(cbit_or_coefficients_v12(s, std::span(b.bits).first(63), b.proof, false), std::nullopt);

  BitnessAggregatedProofV7 other_c1 = b.proof;
  // Only c1 moves, so the zero branch must stay equal while the one branch must differ.
  for (ChallengeSplit& pair : other_c1.challenge_splits) pair.c1 += 1;
  EXPECT_EQ(cbit_or_coefficients_v12(s, b.bits, other_c1, true), cbit_or_coefficients_v12(s, b.bits, b.proof, true));
  EXPECT_NE(cbit_or_coefficients_v12(s, b.bits, other_c1, false), cbit_or_coefficients_v12(s, b.bits, b.proof, false));
  BitnessAggregatedProofV7 other_c0 = b.proof;
  // The mirror case: a change to a single c0 must not reach the one branch.
  other_c0.challenge_splits[9].c0 += 1;
  EXPECT_EQ(cbit_or_coefficients_v12(s, b.bits, other_c0, false), cbit_or_coefficients_v12(s, b.bits, b.proof, false));

  EXPECT_EQ(cbit_polyvec_values(b.bits).size(), 64u);
  EXPECT_EQ(cbit_polyvec_values(b.bits)[17], b.bits[17].commitment);
}

}  // namespace
}  // namespace murok::proofs::native
