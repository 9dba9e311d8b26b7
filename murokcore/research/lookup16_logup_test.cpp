/*
 * Runs the lookup argument against stored answers, then probes its range limits, the refusals of
 * its verifier and the packing of values into a polynomial. In the stored cases the values pass
 * through validation, table building and proving, and the resulting record goes to the verifier
 * with the table listed in the document. The refusal cases start from an accepted proof, alter the
 * record or its table, and compare the code that comes back. Where one input breaks two rules at
 * once, the expected code pins which check runs first.
 */
#include "murokcore/research/lookup16_logup.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <vector>

#include "common/expected_test_support.h"
#include "murokcore/research/auxiliary_vectors_test_support.h"

namespace murok::research {

using namespace proofs;

namespace {

using lattice::kQ;
using namespace testing;
using common::testing::error_of;

// Reads a list of [value, count] pairs in the order given, without sorting or merging. The
// out-of-order table of the known-answer test depends on this. The casts narrow silently, so the
// listed values must fit 16 bits and the counts 32.
FrequencyTable table_of(const boost::json::value& list) {
  FrequencyTable t;
  for (const auto& e : list.as_array())
    t.push_back({static_cast<std::uint16_t>(e.as_array().at(0).to_number<std::uint64_t>()),
                 static_cast<std::uint32_t>(e.as_array().at(1).to_number<std::uint64_t>())});
  return t;
}

TEST(Lookup16Logup, MatchesKnownAnswers) {
  const auto& doc = auxiliary_vectors().at("lookup16");
  const common::Bytes context = text_field(doc, "context");
  for (const auto& c : doc.at("cases").as_array()) {
    const std::vector<std::uint64_t> values = u64_list(c.at("values"));
    // Dereferenced without a check, so each stored case must hold only values up to 65535.
    const std::vector<std::uint16_t> narrow = *validate_lookup16_values_v25(values);
    const FrequencyTable table = table_of(c.at("table"));
    // Vector equality also compares positions, so the listed table has to be in ascending order of
    // value.
    EXPECT_EQ(build_lookup16_frequencies_v25(narrow), table);
    const Expected<Lookup16LogupScaffoldV25> proof = prove_lookup16_logup_scaffold_v25(values, context);
    ASSERT_TRUE(proof.has_value());
    EXPECT_EQ(proof->beta, u64_field(c, "beta"));
    EXPECT_EQ(proof->lhs, u64_field(c, "lhs"));
    EXPECT_EQ(proof->rhs, u64_field(c, "rhs"));
    EXPECT_EQ(proof->value_count, values.size());
    EXPECT_EQ(proof->frequency_digest, digest_field(c, "frequency_digest"));
    EXPECT_EQ(proof->statement_digest, digest_field(c, "statement_digest"));
    EXPECT_EQ(verify_lookup16_logup_scaffold_v25(*proof, table, context), MUROK_OK);
    // Two results that hold values compare by those values, so this also shows that proving the
    // same input twice gives the same record.
    EXPECT_EQ(prove_lookup16_logup_scaffold_v20(values, context), proof);
    EXPECT_EQ(verify_lookup16_logup_scaffold_v20(*proof, table, context), MUROK_OK);
  }
  // [5, 5, 7]: both sides are 2/(beta + 5) + 1/(beta + 7).
  const auto& first = doc.at("cases").as_array().at(0);
  const std::uint64_t beta = u64_field(first, "beta");
  // The value 5 occurs twice, so its inverse is doubled. The reduction after the doubling keeps
  // the sum of the two terms below 2q before the last one.
  EXPECT_EQ(u64_field(first, "lhs"),
            (2 * inverse_mod_q(beta + 5) % kQ + inverse_mod_q(beta + 7)) % kQ);
  EXPECT_EQ(lattice::mul_mod(inverse_mod_q(beta + 5), beta + 5), 1u);

  // The bytes "noncanonical-order" enter the digest of a table out of order.
  const FrequencyTable unsorted = table_of(doc.at("unsorted_table"));
  EXPECT_EQ(lookup16_frequency_digest_v25(unsorted, context), digest_field(doc, "unsorted_frequency_digest"));
}

TEST(Lookup16Logup, RangesAndCounts) {
  const std::vector<std::uint16_t> values = {1, 2, 3};
  EXPECT_EQ(error_of(lookup16_fractional_sum_v25(values, 0)), MUROK_MP_ERR_DOMAIN);
  // One past the limit is 167706626, and adding the largest value, 65535, gives exactly q, which
  // has no inverse. The bound holds for all 16-bit values, so it applies even though the values
  // here stop at 3.
  EXPECT_EQ(error_of(lookup16_fractional_sum_v25(values, kLookupBetaMax + 1)), MUROK_MP_ERR_DOMAIN);
  EXPECT_TRUE(lookup16_fractional_sum_v25(values, kLookupBetaMax).has_value());
  const FrequencyTable zero_count = {{1, 1}, {2, 0}};
  EXPECT_EQ(error_of(lookup16_frequency_fractional_sum_v25(zero_count, 5)), MUROK_MP_ERR_INVALID_ARG);
  // The table still has its zero count, so the domain code shows that beta is checked before the
  // entries.
  EXPECT_EQ(error_of(lookup16_frequency_fractional_sum_v25(zero_count, 0)), MUROK_MP_ERR_DOMAIN);
  // Changing the one context byte gives a separate derivation each time, so the bounds are tried
  // on fifty inputs and not on a single lucky one.
  for (std::uint8_t tag = 0; tag < 50; ++tag) {
    const std::uint64_t beta = derive_lookup_beta_v25(values, common::Bytes{tag});
    EXPECT_GE(beta, 1u);
    EXPECT_LE(beta, kLookupBetaMax);
  }

  // 65536 is the smallest value that does not fit 16 bits. It stands second, so a check of the
  // first value alone would miss it.
  const std::vector<std::uint64_t> too_big = {1, 65536};
  EXPECT_EQ(error_of(validate_lookup16_values_v25(too_big)), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(error_of(prove_lookup16_logup_scaffold_v25(too_big, {})), MUROK_MP_ERR_INVALID_ARG);
  // 2^32 values are refused by their count before any is read: reserve the address range only.
  const std::size_t huge = std::size_t{1} << 32;
  // The mapping spans 2^32 * 8 bytes, or 32 GiB, of address space. MAP_NORESERVE asks for no swap
  // to be set aside, and untouched pages take no memory of their own.
  void* region = mmap(nullptr, huge * sizeof(std::uint64_t), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                      -1, 0);
  // Stops the test here if the mapping fails, before a span is built over an invalid address.
  ASSERT_NE(region, MAP_FAILED);
  EXPECT_EQ(error_of(validate_lookup16_values_v25({static_cast<const std::uint64_t*>(region), huge})),
            MUROK_MP_ERR_LIMIT_EXCEEDED);
  munmap(region, huge * sizeof(std::uint64_t));
}

TEST(Lookup16Logup, VerifierReachesEachCheck) {
  const std::vector<std::uint64_t> values = {5, 5, 7, 9};
  const common::Bytes context = {'c'};
  const Lookup16LogupScaffoldV25 proof = *prove_lookup16_logup_scaffold_v25(values, context);
  const FrequencyTable table = {{5, 2}, {7, 1}, {9, 1}};
  // Reseals both digests for a changed record and table, so only the check under test refuses.
  const auto resealed = [&](Lookup16LogupScaffoldV25 p, const FrequencyTable& t) {
    p.frequency_digest = lookup16_frequency_digest_v25(t, context);
    p.statement_digest = lookup16_statement_digest_v25(static_cast<std::uint32_t>(p.value_count), p.beta, p.rhs,
                                                       p.rhs, p.frequency_digest, context);
    return p;
  };
  // Each case owns copies of its record and table, so altering one cannot affect another.
  struct Case {
    const char* name;
    Lookup16LogupScaffoldV25 proof;
    FrequencyTable table;
    MurokErrorCode code;
  };
  Lookup16LogupScaffoldV25 bad_beta = proof, bad_count = proof, bad_lhs = proof, bad_rhs = proof,
                           bad_frequency = proof, bad_statement = proof;
  bad_beta.beta = 0;
  // The table's counts add up to 2 + 1 + 1 = 4, so a claimed count of 5 cannot match.
  bad_count.value_count = 5;
  bad_lhs.lhs = (proof.lhs + 1) % kQ;
  // Both sides move together and stay equal to each other, which leaves the sum recomputed from
  // the table as the one that disagrees.
  bad_rhs.rhs = bad_rhs.lhs = (proof.rhs + 1) % kQ;
  // Flips a single bit. This record and the next are not resealed, since the stale digest is the
  // fault being tested.
  bad_frequency.frequency_digest[0] ^= 1;
  bad_statement.statement_digest[0] ^= 1;
  // Neither table changes the count total or the fractional sum: the first only reorders the
  // entries, and the second adds an entry with count 0 at its proper place between 7 and 9.
  const FrequencyTable swapped = {{7, 1}, {5, 2}, {9, 1}}, zero_entry = {{5, 2}, {7, 1}, {8, 0}, {9, 1}};
  const Case cases[] = {
      {"beta out of range", bad_beta, table, MUROK_MP_ERR_DOMAIN},
      {"table out of order", resealed(proof, swapped), swapped, MUROK_MP_ERR_INVALID_PROOF},
      {"zero count", resealed(proof, zero_entry), zero_entry, MUROK_MP_ERR_INVALID_PROOF},
      {"count sum", resealed(bad_count, table), table, MUROK_MP_ERR_INVALID_PROOF},
      {"rhs differs from lhs", resealed(bad_lhs, table), table, MUROK_MP_ERR_INVALID_PROOF},
      {"table sum differs from rhs", resealed(bad_rhs, table), table, MUROK_MP_ERR_INVALID_PROOF},
      {"frequency digest", bad_frequency, table, MUROK_MP_ERR_INVALID_PROOF},
      {"statement digest", bad_statement, table, MUROK_MP_ERR_INVALID_PROOF},
  };
  // The unaltered proof must pass first, otherwise the refusals below would prove nothing.
  EXPECT_EQ(verify_lookup16_logup_scaffold_v25(proof, table, context), MUROK_OK);
  for (const Case& c : cases) EXPECT_EQ(verify_lookup16_logup_scaffold_v25(c.proof, c.table, context), c.code) << c.name;
}

TEST(Lookup16Poly, PackAndShape) {
  const std::vector<std::uint64_t> values = {65535, 0, 7};
  const lattice::Poly p = *pack_lookup16_values_to_poly_v25(values);
  EXPECT_EQ(p.coeffs[0], 65535u);
  EXPECT_EQ(p.coeffs[2], 7u);
  // Index 3 is the first slot after the three values and must stay zero.
  EXPECT_EQ(p.coeffs[3], 0u);
  EXPECT_EQ(verify_lookup16_poly_shape_v25(p, 3), MUROK_OK);
  EXPECT_EQ(pack_lookup16_values_to_poly_v25(std::vector<std::uint64_t>(256, 1)).has_value(), true);
  EXPECT_EQ(error_of(pack_lookup16_values_to_poly_v25(std::vector<std::uint64_t>(257, 1))),
            MUROK_MP_ERR_LIMIT_EXCEEDED);
  // A single value keeps the list far below the size limit, so only the range of the value can
  // cause the refusal.
  const std::vector<std::uint64_t> bad = {70000};
  EXPECT_EQ(error_of(pack_lookup16_values_to_poly_v25(bad)), MUROK_MP_ERR_INVALID_ARG);

  lattice::Poly wide = p;
  // 65536 is too large for a lookup value but still below q, so the coefficient counts as reduced
  // and does not trigger the domain code.
  wide.coeffs[3] = 65536;
  EXPECT_EQ(verify_lookup16_poly_shape_v25(wide, 3), MUROK_OK);  // only the first `count` matter
  EXPECT_EQ(verify_lookup16_poly_shape_v25(wide, 4), MUROK_MP_ERR_INVALID_PROOF);
  // Coefficient 3 is also too large here, so this result shows that the count limit is tested
  // before the values.
  EXPECT_EQ(verify_lookup16_poly_shape_v25(wide, 257), MUROK_MP_ERR_LIMIT_EXCEEDED);
  lattice::Poly ntt_form = p;
  ntt_form.domain = lattice::kNttDomain;
  // The count of 257 is wrong as well, yet the domain code wins because that check comes first.
  EXPECT_EQ(verify_lookup16_poly_shape_v25(ntt_form, 257), MUROK_MP_ERR_DOMAIN);
}

}  // namespace
}  // namespace murok::research
