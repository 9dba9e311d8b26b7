/*
 * Compares the receipt digests, the risk digest and the polynomial map with stored answers, then
 * checks properties that need no stored data. Receipts are changed after sealing to reach both
 * checks of the shape verifier. The map is tested as identity, as inversion of X and for
 * compatibility with multiplication.
 */
#include "murokcore/research/research_v25.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/expected_test_support.h"
#include "murokcore/lattice/test_support.h"
#include "murokcore/research/auxiliary_vectors_test_support.h"

namespace murok::research {

using namespace proofs;

namespace {

using lattice::kQ;
using lattice::Poly;
using namespace testing;
using namespace lattice::testing;
using common::testing::error_of;

TEST(StarkShield, MatchesKnownAnswersAndChecksShape) {
  const auto& doc = auxiliary_vectors().at("stark_shield");
  std::vector<common::Bytes> row_bytes;
  for (const auto& r : doc.at("rows").as_array()) row_bytes.emplace_back(r.as_string().begin(), r.as_string().end());
  // These spans only view row_bytes, which must be filled completely first and must outlive them.
  const std::vector<common::ByteSpan> rows(row_bytes.begin(), row_bytes.end());
  const common::Bytes statement = text_field(doc, "statement");

  const StarkShieldTraceV25 trace =
      stark_shield_trace_digest_v25(text_field(doc, "trace"), rows, text_field(doc, "parameters"));
  EXPECT_EQ(trace.trace_hash, digest_field(doc, "trace_hash"));
  EXPECT_EQ(trace.parameters_hash, digest_field(doc, "parameters_hash"));
  EXPECT_EQ(trace.trace_digest, digest_field(doc, "trace_digest"));
  EXPECT_EQ(trace.row_count, 3u);
  const StarkShieldReceiptV25 receipt = stark_shield_receipt_digest_v25(statement, trace, text_field(doc, "binding"));
  EXPECT_EQ(receipt.statement_hash, digest_field(doc, "statement_hash"));
  EXPECT_EQ(receipt.binding_hash, digest_field(doc, "binding_hash"));
  EXPECT_EQ(receipt.receipt_digest, digest_field(doc, "receipt_digest"));
  // The v20 names forward to the v25 functions, so equal inputs must give equal results, labels
  // included.
  EXPECT_EQ(stark_shield_receipt_digest_v20(statement, trace, text_field(doc, "binding")), receipt);
  EXPECT_EQ(stark_shield_trace_digest_v20(text_field(doc, "trace"), rows, text_field(doc, "parameters")), trace);

  EXPECT_EQ(verify_stark_shield_receipt_shape_v25(receipt, statement), MUROK_OK);
  const common::Bytes other_statement = {'x'};
  // The receipt is intact here, so the refusal comes from the statement hash comparison.
  EXPECT_EQ(verify_stark_shield_receipt_shape_v25(receipt, other_statement), MUROK_MP_ERR_INVALID_PROOF);
  StarkShieldReceiptV25 stale = receipt;  // a stored field changed after sealing
  // The real count is 3. The statement still matches, so only the rebuilt receipt digest can
  // expose the change.
  stale.row_count = 4;
  EXPECT_EQ(verify_stark_shield_receipt_shape_v25(stale, statement), MUROK_MP_ERR_INVALID_PROOF);
}

TEST(NoiseWashing, RiskDigestMatchesKnownAnswer) {
  const auto& doc = auxiliary_vectors().at("noise_washing");
  const std::vector<std::uint64_t> plan = u64_list(doc.at("plan"));
  // The stored plan is a list of 64-bit numbers in field order, narrowed here to three 32-bit
  // values and the flag byte.
  const NoiseWashingPlanV25 p{static_cast<std::uint32_t>(plan[0]), static_cast<std::uint32_t>(plan[1]),
                              static_cast<std::uint32_t>(plan[2]), static_cast<std::uint8_t>(plan[3])};
  EXPECT_EQ(p.risk_digest(text_field(doc, "context")), digest_field(doc, "digest"));
}

TEST(GaloisAutomorphism, MapsXToXPowerK) {
  const Poly p = patterned_poly();
  for (const auto& c : auxiliary_vectors().at("galois").as_array()) {
    const auto k = static_cast<std::uint32_t>(u64_field(c, "k"));
    EXPECT_EQ(galois_automorphism_poly_v25(p, k), poly_from_list(c.at("coeffs"))) << k;
  }
  // With k = 1 no exponent reaches 256, so nothing moves or changes sign.
  EXPECT_EQ(galois_automorphism_poly_v25(p, 1), p);
  // 511 is -1 mod 512, so coefficient j goes to exponent 512 - j. For j = 1 that is 511, which is
  // slot 255 with the sign flipped; coefficient 0 stays in place.
  const Poly image = *galois_automorphism_poly_v25(p, 511);  // X -> X^-1
  EXPECT_EQ(image.coeffs[0], p.coeffs[0]);
  // The outer reduction turns q - 0 back into 0, the form a zero coefficient has in the result.
  for (std::size_t j = 1; j < lattice::kN; ++j) EXPECT_EQ(image.coeffs[256 - j], (kQ - p.coeffs[j]) % kQ) << j;
  // An automorphism: it commutes with the product.
  std::mt19937_64 rng(12);
  const Poly a = random_poly(rng), b = random_poly(rng);
  // Mapping the product must equal multiplying the mapped factors. This exercises the sign rule on
  // both sides, since products also wrap at X^256 = -1.
  EXPECT_EQ(galois_automorphism_poly_v25(lattice::schoolbook_mul(a, b), 5),
            lattice::schoolbook_mul(*galois_automorphism_poly_v25(a, 5), *galois_automorphism_poly_v25(b, 5)));

  EXPECT_EQ(error_of(galois_automorphism_poly_v25(p, 2)), MUROK_MP_ERR_INVALID_ARG);
  // The even k would be refused as well, so the code returned shows which check ran first.
  Poly ntt_form = p;
  ntt_form.domain = lattice::kNttDomain;
  EXPECT_EQ(error_of(galois_automorphism_poly_v25(ntt_form, 2)), MUROK_MP_ERR_DOMAIN);  // the input is checked first
}

}  // namespace
}  // namespace murok::research
