/*
 * Checks the folding proof against stored vectors, directly and through the abstract scheme, then
 * checks what the open tag and unreduced input affect. The trace layout is tested apart from the
 * proofs, with one small trace and one that fills the polynomial to its last coefficient.
 */
#include "murokcore/research/lattice_fri.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "murokcore/research/auxiliary_vectors_test_support.h"

namespace murok::research {

using namespace proofs;

namespace {

using namespace testing;
using common::testing::error_of;

TEST(LatticeFri, MatchesKnownAnswer) {
  const auto& doc = auxiliary_vectors().at("lattice_fri");
  const common::Bytes context = text_field(doc, "context");
  const TraceFriProofV19 proof = prove_trace_fri_v19(patterned_poly(), u64_field(doc, "open_tag"), context);
  EXPECT_EQ(proof.trace_root, digest_field(doc, "trace_root"));
  const auto& layers = doc.at("layers").as_array();
  ASSERT_EQ(proof.layers.size(), kLatticeFriLayers);
  ASSERT_EQ(layers.size(), kLatticeFriLayers);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    // Halves per layer: 256 for i = 0, 2 for i = 7.
    EXPECT_EQ(proof.layers[i].length, 256u >> i);
    // digest_field looks a digest up by key, so the first element of the layer's array is wrapped
    // in a one-field object.
    EXPECT_EQ(proof.layers[i].root, digest_field(boost::json::object{{"r", layers[i].as_array().at(0)}}, "r")) << i;
  }
  EXPECT_EQ(proof.layers[0].root, proof.trace_root);
  EXPECT_EQ(proof.final_value, u64_field(doc, "final_value"));
  EXPECT_EQ(proof.proof_digest, digest_field(doc, "proof_digest"));

  const ModuleSisFriCarrierV19 carrier;
  // Calls go through the base class, so the virtual interface is covered as well.
  const PolynomialCommitmentSchemeV19& scheme = carrier;
  EXPECT_EQ(scheme.commit(patterned_poly(), context), digest_field(doc, "carrier_commit"));
  EXPECT_EQ(scheme.open(patterned_poly(), u64_field(doc, "open_tag"), context), proof);
}

TEST(LatticeFri, OpenTagChangesOnlyTheDigest) {
  const common::Bytes context = {'f'};
  const TraceFriProofV19 a = prove_trace_fri_v19(patterned_poly(), 1, context);
  TraceFriProofV19 b = prove_trace_fri_v19(patterned_poly(), 2, context);
  EXPECT_NE(a.proof_digest, b.proof_digest);
  // With the digests made equal, the comparison below fails if the tag reached a root, a length or
  // the final value.
  b.proof_digest = a.proof_digest;
  EXPECT_EQ(a, b);
  // Unreduced coefficients and an NTT flag are committed as they stand and reduced when folded.
  lattice::Poly raw = patterned_poly();
  raw.coeffs[1] = ~0ULL;
  raw.domain = lattice::kNttDomain;
  const TraceFriProofV19 c = prove_trace_fri_v19(raw, 1, context);
  EXPECT_EQ(c.trace_root, commit_poly_v19(common::as_bytes(std::string_view("trace")), raw, context));
  EXPECT_EQ(c.layers.size(), kLatticeFriLayers);
  EXPECT_LT(c.final_value, lattice::kQ);
}

TEST(TraceArithmetisation, LaysOutTheTrace) {
  const TransferTraceV19 trace{{10, 20}, {30}, {1, 2}, 5, 6};
  const lattice::Poly p = *arithmetize_transfer_trace_v19(trace);
  // Two inputs, one output, word_a, the small values, then word_b; the small values have no count
  // of their own.
  const std::uint64_t want[] = {2, 10, 20, 1, 30, 5, 1, 2, 6};
  for (std::size_t i = 0; i < lattice::kN; ++i) EXPECT_EQ(p.coeffs[i], i < 9 ? want[i] : 0u) << i;
  EXPECT_EQ(p.domain, lattice::kCoeffDomain);

  // 100 + 100 + 52 = 252 entries, the most allowed. Word_a lands at 1 + 100 + 1 + 100 = 202, the
  // small values take 203 to 254, and word_b takes 255.
  TransferTraceV19 big{std::vector<std::uint64_t>(100, lattice::kQ + 1), std::vector<std::uint64_t>(100, 3),
                       std::vector<std::uint16_t>(52, 4), ~0ULL, 8};
  const lattice::Poly full = *arithmetize_transfer_trace_v19(big);
  EXPECT_EQ(full.coeffs[1], 1u);  // reduced mod q
  EXPECT_EQ(full.coeffs[202], ~0ULL % lattice::kQ);
  EXPECT_EQ(full.coeffs[255], 8u);
  big.small_values.push_back(4);  // 253 entries
  EXPECT_EQ(error_of(arithmetize_transfer_trace_v19(big)), MUROK_MP_ERR_INVALID_ARG);
}

}  // namespace
}  // namespace murok::research
