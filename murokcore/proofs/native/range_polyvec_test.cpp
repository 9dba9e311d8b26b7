/*
 * Checks the digest framing, the sigma masks and the linear map A*z + e of the range proofs.
 * Digests and masks are compared with stored vectors, so a change in label, part order or encoding
 * shows up as a mismatch. The linear map is compared with a plain schoolbook computation over the
 * derived matrix. Inputs come from fixed seeds, which the stored mask values depend on.
 */
#include "murokcore/proofs/native/range_polyvec.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "murokcore/proofs/native/range_digest.h"
#include "murokcore/proofs/native/range_test_support.h"

namespace murok::proofs::native {
namespace {

using lattice::kQ;
using lattice::Poly;
using namespace testing;

TEST(RangeDigest, MatchesKnownAnswerAndFramesEachPart) {
  const auto& d = range_proof_vectors().at("digest_bytes");
  const std::uint8_t role = 1;
  const std::uint8_t index[4] = {7, 0, 0, 0};
  const lattice::Digest32 got =
      range_ipa_hidden::digest_bytes("hidden-range.test", {common::ByteSpan(&role, 1), index, common::as_bytes("xyz")});
  EXPECT_EQ(common::to_hex(got), std::string(d.at("digest").as_string()));

  EXPECT_NE(range_ipa_hidden::digest_bytes("hidden-range.other", {common::as_bytes("xyz")}),
            range_ipa_hidden::digest_bytes("hidden-range.test", {common::as_bytes("xyz")}));
  // Both sides hash the same text; only the split into parts differs, so the length written before
  // each part must separate them.
  EXPECT_NE(range_ipa_hidden::digest_bytes("hidden-range.test", {common::as_bytes("xy"), common::as_bytes("z")}),
            range_ipa_hidden::digest_bytes("hidden-range.test", {common::as_bytes("xyz")}));
  // The other framings of the library give other digests for the same label and parts.
  EXPECT_NE(lattice::digest_bytes("hidden-range.test", {common::as_bytes("xyz")}),
            range_ipa_hidden::digest_bytes("hidden-range.test", {common::as_bytes("xyz")}));
}

TEST(SigmaPolyVec, MatchesKnownCoefficientsAndStaysSmall) {
  SplitMix64 rng(3);
  const lattice::MlweAmountCommitmentV5 bit = synthetic_commitment(rng, lattice::kRolePublicBasis, 5);
  const lattice::Seed crs = range_crs_seed();
  // Role, index, bit position, branch and the seed above all enter the digest, so changing one
  // here invalidates the stored coefficients.
  const auto witness = derive_sigma_polyvec<6>(kSimulatedWitnessLabel, 1, 2, 5, 1, bit, crs, range_context());
  const auto error = derive_sigma_polyvec<5>(kRealMaskErrorLabel, 1, 2, 63, 0, bit, crs, range_context());
  for (const auto& c : range_proof_vectors().at("sigma").at("cases").as_array()) {
    const auto m = c.at("member").to_number<std::size_t>();
    const auto j = c.at("coefficient").to_number<std::size_t>();
    const Poly& p = c.at("k").to_number<int>() == 6 ? witness[m] : error[m];
    EXPECT_EQ(p.coeffs[j], c.at("value").to_number<std::uint64_t>()) << m << "," << j;
  }
  EXPECT_EQ(witness[0], Poly{});
  auto small = [](const Poly& p) {
    // Negative values sit at the top of the range: -8 is stored as q - 8 and -1 as q - 1.
    return p.domain == lattice::kCoeffDomain &&
           std::all_of(p.coeffs.begin(), p.coeffs.end(), [](std::uint64_t c) { return c <= 8 || c >= kQ - 8; });
  };
  for (const Poly& p : witness.polys) EXPECT_TRUE(small(p));
  for (const Poly& p : error.polys) EXPECT_TRUE(small(p));
  // This call differs from the one for error in its label alone, the next one in its branch alone.
  EXPECT_NE(derive_sigma_polyvec<5>(kSimulatedErrorLabel, 1, 2, 63, 0, bit, crs, range_context()), error);
  EXPECT_NE(derive_sigma_polyvec<5>(kRealMaskErrorLabel, 1, 2, 63, 1, bit, crs, range_context()), error);
}

TEST(PolyvecLinearEval, IsTheSchoolbookProductWithTheAmountMatrix) {
  const lattice::AmountCrs& crs = range_crs();
  EXPECT_EQ(polyvec_linear_eval(lattice::PolyVec<6>{}, lattice::PolyVec<5>{}, crs), lattice::PolyVec<5>{});

  SplitMix64 rng(8);
  lattice::PolyVec<6> z = rng.polyvec<6>();
  const lattice::PolyVec<5> e = rng.polyvec<5>();
  // Since q is congruent to 0, reducing it would keep the other coefficients of z[2] in play; the
  // whole member must drop out instead.
  z[2].coeffs[0] = kQ;  // an invalid member contributes the zero product
  const lattice::AmountMatrix a = lattice::derive_mlwe_amount_matrix_v5(range_crs_seed(), range_context());
  // Starting from e leaves only the six products of each row to add.
  lattice::PolyVec<5> want = e;
  for (std::size_t r = 0; r < 5; ++r)
    for (std::size_t c = 0; c < 6; ++c) lattice::poly_add_assign(want[r], lattice::schoolbook_mul(a.at(r, c), z[c]));
  EXPECT_EQ(polyvec_linear_eval(z, e, crs), want);
  // The overload that derives the matrix itself must agree with the one given a prepared matrix.
  EXPECT_EQ(polyvec_linear_eval(z, e, range_crs_seed(), range_context()), want);
}

}  // namespace
}  // namespace murok::proofs::native
