#include "murokcore/proofs/native/hidden_vector_ipa.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/hex.h"
#include "murokcore/proofs/native/range_test_support.h"

namespace murok::proofs::native {
namespace {

using lattice::kQ;
using lattice::vector_commitment::IpaCheck;
using namespace testing;
namespace vc = lattice::vector_commitment;

const FoldedCBitBindingProofV10& valid_binding() {
  static const FoldedCBitBindingProofV10 b = degenerate_binding();
  return b;
}

HiddenVectorVerdict check(const BitnessAggregatedProofV7& bitness, const FoldedCBitBindingProofV10& b) {
  return check_cbit_hidden_vector_ipa_v13(degenerate_amount().statement(), bitness, b, kTestCbitRoot);
}

// Reseals the argument's proof digest after an alteration, so that only the altered check can refuse.
void reseal_argument(FoldedCBitBindingProofV10& b) {
  const HiddenAmountStatement s = degenerate_amount().statement();
  b.hidden_vector_ipa.proof_digest = vc::ipa_proof_digest_v13(
      b.hidden_vector_ipa, b.vector_root.root_digest, cbit_vector_statement_digest_v12(s),
      vc::ipa_context_with_domain_label_v13(vc::kHiddenVectorIpaUseSite, s.context));
}

TEST(HiddenVectorIpa, CoefficientListDigestMatchesKnownAnswer) {
  const std::vector<std::uint64_t> list = {0, kQ, kQ + 1, ~std::uint64_t{0}};
  EXPECT_EQ(common::to_hex(folded_cbit_coefficients_digest_v13(list, kOrZeroListLabel)),
            std::string(range_proof_vectors().at("folded").at("coefficients_digest_or_zero").as_string()));
  EXPECT_NE(folded_cbit_coefficients_digest_v13(list, kOrOneListLabel),
            folded_cbit_coefficients_digest_v13(list, kOrZeroListLabel));
}

TEST(HiddenVectorIpa, AcceptsTheArgumentOfAValidBinding) {
  EXPECT_EQ(check(degenerate_amount().bitness, valid_binding()), HiddenVectorVerdict{});
  EXPECT_TRUE(verify_cbit_hidden_vector_ipa_v13(degenerate_amount().statement(), degenerate_amount().bitness,
                                                valid_binding(), kTestCbitRoot));
  Digest32 other_root = kTestCbitRoot;
  other_root[0] ^= 1;  // another folding challenge: form 1 differs from the argument's
  EXPECT_EQ(check_cbit_hidden_vector_ipa_v13(degenerate_amount().statement(), degenerate_amount().bitness,
                                             valid_binding(), other_root),
            (HiddenVectorVerdict{HiddenVectorCheck::kArgument, IpaCheck::kCoefficientDigests}));
}

TEST(HiddenVectorIpa, CoefficientListsAreEqualUpToSign) {
  const DegenerateAmount& a = degenerate_amount();
  const HiddenAmountStatement s = a.statement();
  // Bit i whose sign s_i is 1, so that q - c0_i is the other sign of what is stored.
  std::uint32_t i = 0;
  while (bitness_aggregation_weight_v7(a.bitness.t_seed, s, i, a.bits[i]) != 1) ++i;
  const std::uint64_t c0 = a.bitness.challenge_splits[i].c0;

  // q - c0_i: the check passes, with the carrier and argument made for that list.
  FoldedCBitBindingProofV10 negated = valid_binding();
  negated.or_zero_coefficients[i] = kQ - c0;
  negated.or_zero_carrier = *vc::linear_eval_v12(cbit_polyvec_values(a.bits), negated.or_zero_coefficients);
  seal_hidden_vector(negated, s, a.bits, folded_cbit_eta_v11(s, a.bitness.digest, kTestCbitRoot));
  EXPECT_EQ(check(a.bitness, negated), HiddenVectorVerdict{});

  struct Row {
    const char* name;
    std::function<void(FoldedCBitBindingProofV10&, BitnessAggregatedProofV7&)> change;
    HiddenVectorCheck refused_by;
  };
  const Row rows[] = {
      {"root version 13", [](auto& b, auto&) { b.vector_root.version = 13; }, HiddenVectorCheck::kRootShape},
      {"root length 32", [](auto& b, auto&) { b.vector_root.length = 32; }, HiddenVectorCheck::kRootShape},
      {"or-zero c0_i + 1", [&](auto& b, auto&) { b.or_zero_coefficients[i] = c0 + 1; },
       HiddenVectorCheck::kOrZeroCoefficients},
      {"or-zero 63 entries", [](auto& b, auto&) { b.or_zero_coefficients.pop_back(); },
       HiddenVectorCheck::kOrZeroCoefficients},
      {"63 pairs", [](auto&, auto& bitness) { bitness.challenge_splits.pop_back(); },
       HiddenVectorCheck::kOrZeroCoefficients},
      {"or-one entry 1", [](auto& b, auto&) { b.or_one_coefficients[5] = 1; }, HiddenVectorCheck::kOrOneCoefficients},
      {"or-one entry q (reduced: 0)", [](auto& b, auto&) { b.or_one_coefficients[5] = kQ; }, HiddenVectorCheck::kAccepted},
  };
  for (const Row& row : rows) {
    FoldedCBitBindingProofV10 b = valid_binding();
    BitnessAggregatedProofV7 bitness = a.bitness;
    row.change(b, bitness);
    EXPECT_EQ(check(bitness, b).check, row.refused_by) << row.name;
  }
}

// Alterations of the argument, each resealed so that only the named step can refuse it.
TEST(HiddenVectorIpa, ArgumentStepsRefuse) {
  const DegenerateAmount& a = degenerate_amount();
  using Proof = LatticeVectorMultiOpeningIpaProofV13;
  struct Row {
    const char* name;
    std::function<void(Proof&)> change;
    IpaCheck refused_by;
  };
  const Row rows[] = {
      {"claim count 4", [](Proof& p) { p.claim_count = 4; }, IpaCheck::kHeader},
      {"or-one coefficient digest", [](Proof& p) { p.coefficient_digests[4][0] ^= 1; }, IpaCheck::kCoefficientDigests},
      {"bounds digest", [](Proof& p) { p.bounds_digest = vc::ipa_bounds_digest_v13(64, 6, 4); },
       IpaCheck::kRecordDigests},
      {"weighted value digest", [](Proof& p) { p.value_digests[2][9] ^= 1; }, IpaCheck::kClaimedValues},
      {"5 rounds", [](Proof& p) { p.rounds.pop_back(); }, IpaCheck::kRoundCount},
      {"round challenge changed", [](Proof& p) { p.rounds[4].challenge = p.rounds[4].challenge % (kQ - 1) + 1; },
       IpaCheck::kRoundChallenge},
      {"argument digest", [](Proof& p) { p.proof_digest[0] ^= 1; }, IpaCheck::kProofDigest},
  };
  for (const Row& row : rows) {
    FoldedCBitBindingProofV10 b = valid_binding();
    row.change(b.hidden_vector_ipa);
    if (row.refused_by != IpaCheck::kProofDigest) reseal_argument(b);
    EXPECT_EQ(check(a.bitness, b), (HiddenVectorVerdict{HiddenVectorCheck::kArgument, row.refused_by})) << row.name;
  }

  // A final value that opens forms 0 to 3 but not form 4: the or-one list (0 everywhere) gets the
  // entry 1 at bit 0, allowed by a pair (c0, 1) whose sum the bitness digest no longer covers (the
  // check reads only the pairs and the digest of the bitness proof). Form 4 folds to another
  // scalar while the challenges, which do not depend on the forms, stay the same.
  FoldedCBitBindingProofV10 b = valid_binding();
  BitnessAggregatedProofV7 bitness = a.bitness;
  bitness.challenge_splits[0].c1 = 1;
  b.or_one_coefficients[0] = 1;
  b.hidden_vector_ipa.coefficient_digests[4] = vc::vector_coefficients_digest_v12(b.or_one_coefficients);
  reseal_argument(b);
  EXPECT_EQ(check(bitness, b), (HiddenVectorVerdict{HiddenVectorCheck::kArgument, IpaCheck::kFinalValue}));
}

}  // namespace
}  // namespace murok::proofs::native
