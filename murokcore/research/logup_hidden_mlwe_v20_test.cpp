/*
 * Checks the hidden LogUp surface from its smallest parts up to whole proofs. The helper functions
 * and the digest framing are compared with stored vectors, a single commitment is rebuilt from its
 * seeds, and complete surfaces are then proved and verified. The round-trip tests share one
 * surface over {5, 5, 7}; the forgery test spoils a fresh copy for each case and recomputes the
 * surface digest, so the refusal has to come from an earlier check. A last run with 300 distinct
 * values crosses the 256-entry chunk boundary.
 */
#include "murokcore/research/logup_hidden_mlwe_v20.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/expected_test_support.h"
#include "murokcore/lattice/commitment_test_support.h"
#include "murokcore/research/auxiliary_vectors_test_support.h"

namespace murok::research {

using namespace proofs;

namespace {

using lattice::kQ;
using lattice::Poly;
using lattice::Seed;
using namespace testing;
using namespace lattice::testing;
using common::testing::error_of;

// Byte i holds i, so a seed read in the wrong byte order or cut short changes the digests compared
// below.
Seed counting_seed() {
  Seed s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

// Stand-alone digest contents made from one number: byte i is (tag + 7i) mod 256, so tag 250 gives
// 250, 1, 8 and so on. Different tags below 256 differ in every byte, which makes two swapped
// digest fields show up in the surface digest.
Digest pattern(std::uint64_t tag) {
  Digest d;
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>((tag + 7 * i) % 256);
  return d;
}

// One tag per digest field of an opening or chunk; the position in the list decides which field it
// fills.
std::vector<std::uint64_t> tags(const boost::json::value& o) { return u64_list(o.at("tags")); }

TEST(HiddenLookupSurface, HelpersMatchKnownAnswers) {
  const auto& doc = auxiliary_vectors().at("hidden_lookup_surface");
  const Seed seed = counting_seed();
  const common::Bytes context = text_field(doc, "context");
  // The index goes in as four little-endian bytes, the same framing the stored digest was computed
  // over.
  EXPECT_EQ(digest_v20("frequency-hidden", {seed, common::ByteWriter().u32le(3).take()}), digest_field(doc, "digest_v20"));
  EXPECT_EQ(scoped_context(context, "frequency-opening", 2), primitives::testing::hex_field(doc, "scoped_context"));
  const auto& small = doc.at("small_poly");
  const Poly sampled = sample_small_poly(seed, "error", static_cast<std::uint32_t>(u64_field(small, "index")));
  EXPECT_EQ(sampled, poly_from_list(small.at("coeffs")));
  // A sampled coefficient is (r mod 5) - 2 mod q, so the possible values are 0, 1, 2, q - 2 and q
  // - 1. Anything else means the reduction or the sign wrap is wrong.
  for (std::uint64_t c : sampled.coeffs) EXPECT_TRUE(c <= 2 || c >= kQ - 2) << c;

  const std::uint64_t beta = u64_field(doc, "beta");
  const std::vector<std::uint64_t> want = u64_list(doc.at("helper_values"));
  Poly chunk;
  std::uint64_t sum = 0;
  const auto& entries = doc.at("helper_entries").as_array();
  for (std::size_t j = 0; j < entries.size(); ++j) {
    // The vectors store each entry as [value, count], while helper_value_for_entry takes the count
    // before the value; swapping them would still compile.
    const auto value = static_cast<std::uint16_t>(entries[j].as_array().at(0).to_number<std::uint64_t>());
    const auto count = static_cast<std::uint32_t>(entries[j].as_array().at(1).to_number<std::uint64_t>());
    chunk.coeffs[j] = *helper_value_for_entry(beta, count, value);
    EXPECT_EQ(chunk.coeffs[j], want[j]);
    // The running sum is reduced at each step, because the chunk digest binds the sum as a residue
    // mod q.
    sum = (sum + chunk.coeffs[j]) % kQ;
  }
  // Index 1 with start 256 is the layout of a second chunk, since the first one covers entries 0
  // to 255. Coefficients past the entries keep their default value and are still part of the
  // hashed polynomial image.
  EXPECT_EQ(helper_chunk_digest(1, 256, 3, chunk, sum, context), digest_field(doc, "helper_chunk_digest"));
  // A zero count and a beta just outside either end of 1..kLookupBetaMax share one code here. The
  // sums in lookup16_logup.cpp report an out-of-range beta as a domain error instead.
  EXPECT_EQ(error_of(helper_value_for_entry(beta, 0, 5)), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(error_of(helper_value_for_entry(0, 1, 5)), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(error_of(helper_value_for_entry(kLookupBetaMax + 1, 1, 5)), MUROK_MP_ERR_INVALID_ARG);
}

// Fills a surface with synthetic fields that could not pass verification, which is fine because
// surface_digest only hashes. Commitments and zero openings get nothing but their digests, so the
// stored answer holds only if the digest takes them in through those.
TEST(HiddenLookupSurface, SurfaceDigestFraming) {
  const auto& doc = auxiliary_vectors().at("hidden_lookup_surface").at("surface_digest");
  LogupHiddenMlweSurfaceV20 s;
  s.version = static_cast<std::uint32_t>(u64_field(doc, "version"));
  s.value_count = static_cast<std::uint32_t>(u64_field(doc, "value_count"));
  s.beta = u64_field(doc, "beta");
  s.lhs = u64_field(doc, "lhs");
  s.rhs = u64_field(doc, "rhs");
  s.frequency_digest = pattern(u64_field(doc, "frequency_tag"));
  s.statement_digest = pattern(u64_field(doc, "statement_tag"));
  for (const auto& e : doc.at("table").as_array())
    s.frequencies.push_back({static_cast<std::uint16_t>(e.as_array().at(0).to_number<std::uint64_t>()),
                             static_cast<std::uint32_t>(e.as_array().at(1).to_number<std::uint64_t>())});
  for (const auto& o : doc.at("openings").as_array()) {
    FrequencyOpeningV20 r;
    r.value = static_cast<std::uint16_t>(u64_field(o, "value"));
    r.count = u64_field(o, "count");
    // Tag order for an opening: hidden, public basis, zero opening, then the opening digest.
    const std::vector<std::uint64_t> t = tags(o);
    r.hidden.commitment_digest = pattern(t[0]);
    r.public_basis.commitment_digest = pattern(t[1]);
    r.zero_opening.opening_digest = pattern(t[2]);
    r.opening_digest = pattern(t[3]);
    s.frequency_openings.push_back(r);
  }
  for (const auto& c : doc.at("chunks").as_array()) {
    HelperChunkV20 r;
    r.chunk_index = static_cast<std::uint32_t>(u64_field(c, "index"));
    r.start = static_cast<std::uint32_t>(u64_field(c, "start"));
    r.entry_count = static_cast<std::uint32_t>(u64_field(c, "entry_count"));
    r.sum = u64_field(c, "sum");
    // A chunk has five tags, not four: its chunk digest comes first and moves the other four along
    // by one place.
    const std::vector<std::uint64_t> t = tags(c);
    r.chunk_digest = pattern(t[0]);
    r.hidden.commitment_digest = pattern(t[1]);
    r.public_basis.commitment_digest = pattern(t[2]);
    r.zero_opening.opening_digest = pattern(t[3]);
    r.opening_digest = pattern(t[4]);
    s.helper_chunks.push_back(r);
  }
  EXPECT_EQ(surface_digest(s, text_field(doc, "context")), digest_field(doc, "digest"));
}

// Rebuilds the commitment independently: witness slot 0 is the message f, slots 1 to 5 come from
// the caller's label, and the five error polynomials come from the fixed label "error". Then C
// must equal A*w + e under the matrix of the same CRS seed and context.
TEST(HiddenLookupSurface, CommitsFromTheSeedsItNames) {
  const Seed seed = counting_seed();
  const common::Bytes context = {'s'};
  Poly f;
  f.coeffs[0] = 9;
  const auto committed = commit_poly_with_seed_v20(kHelperCommitmentRole, 4, f, kTestCrsSeed, context, seed, "w");
  ASSERT_TRUE(committed.has_value());
  EXPECT_EQ(committed->opening.witness[0], f);
  for (std::uint32_t i = 1; i < 6; ++i) EXPECT_EQ(committed->opening.witness[i], sample_small_poly(seed, "w", i));
  for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(committed->opening.error[i], sample_small_poly(seed, "error", i));
  const lattice::AmountMatrix a = lattice::derive_mlwe_amount_matrix_v5(kTestCrsSeed, context);
  lattice::PolyVec<5> want = lattice::poly_mat_vec_mul_schoolbook_ct_canonical(a, committed->opening.witness);
  lattice::polyvec_add_assign_ct_canonical(want, committed->opening.error);
  const lattice::MlweAmountCommitmentV5& c = committed->commitment;
  EXPECT_EQ(c.commitment, want);
  EXPECT_EQ(c.role, kHelperCommitmentRole);
  EXPECT_EQ(c.index, 4u);
  EXPECT_EQ(c.crs_digest, lattice::mlwe_amount_crs_digest(kTestCrsSeed, context));
  EXPECT_EQ(lattice::mlwe_amount_commitment_validate_v5(c, kTestCrsSeed, context), MUROK_OK);

  // Same coefficients but flagged as NTT domain, so the refusal comes from the domain flag and not
  // from a value out of range.
  Poly bad = f;
  bad.domain = lattice::kNttDomain;
  EXPECT_EQ(error_of(commit_poly_with_seed_v20(30, 0, bad, kTestCrsSeed, context, seed, "w")), MUROK_MP_ERR_DOMAIN);
}

class SurfaceRoundTrip : public ::testing::Test {
 protected:
  static const LogupHiddenMlweSurfaceV20& surface() {
    // Built once on first use and shared, because proving derives a matrix for each table entry
    // and each chunk. It is returned as const; a test that needs a changed surface must copy it.
    static const LogupHiddenMlweSurfaceV20 s = [] {
      const std::vector<std::uint64_t> values = {5, 5, 7};
      return *prove_logup_hidden_mlwe_surface_v20(values, kTestCrsSeed, kTestContext, secret());
    }();
    return s;
  }
  static Seed secret() { return seed_of(0x5E); }
};

TEST_F(SurfaceRoundTrip, ProvesAndVerifies) {
  const LogupHiddenMlweSurfaceV20& s = surface();
  // The repeated 5 collapses into one entry with count 2, so three values give two entries, and
  // both sides of the identity equal 2/(beta + 5) + 1/(beta + 7).
  EXPECT_EQ(s.frequencies, (FrequencyTable{{5, 2}, {7, 1}}));
  EXPECT_EQ(s.value_count, 3u);
  EXPECT_EQ(s.version, kSurfaceV20Version);
  EXPECT_EQ(s.lhs, s.rhs);
  ASSERT_EQ(s.helper_chunks.size(), 1u);
  EXPECT_EQ(s.helper_chunks[0].entry_count, 2u);
  // With a single chunk its sum is the whole right-hand side; with more chunks only their total
  // would match.
  EXPECT_EQ(s.helper_chunks[0].sum, s.rhs);
  EXPECT_EQ(verify_logup_hidden_mlwe_surface_v20(s, kTestCrsSeed, kTestContext), MUROK_OK);
  // Deterministic; the hidden randomness follows the secret seed.
  const std::vector<std::uint64_t> values = {5, 5, 7};
  // Only the secret seed changes. The hidden commitment must move with it, while the public basis
  // must stay the same, since a verifier has to be able to rebuild it without the secret.
  const auto other = prove_logup_hidden_mlwe_surface_v20(values, kTestCrsSeed, kTestContext, seed_of(1));
  EXPECT_NE(other->frequency_openings[0].hidden, s.frequency_openings[0].hidden);
  EXPECT_EQ(other->frequency_openings[0].public_basis, s.frequency_openings[0].public_basis);

  // The empty list is refused by the surface prover itself; validate_lookup16_values_v25 accepts
  // it.
  EXPECT_EQ(error_of(prove_logup_hidden_mlwe_surface_v20({}, kTestCrsSeed, kTestContext, secret())),
            MUROK_MP_ERR_INVALID_ARG);
  // 65536 is the smallest value that does not fit in 16 bits.
  const std::vector<std::uint64_t> too_big = {65536};
  EXPECT_EQ(error_of(prove_logup_hidden_mlwe_surface_v20(too_big, kTestCrsSeed, kTestContext, secret())),
            MUROK_MP_ERR_INVALID_ARG);
}

TEST_F(SurfaceRoundTrip, VerifierReachesEachCheck) {
  const LogupHiddenMlweSurfaceV20& good = surface();
  // Each forgery reseals the surface digest, so only the check it names can refuse it.
  const auto reseal = [](LogupHiddenMlweSurfaceV20 s) {
    s.surface_digest = surface_digest(s, kTestContext);
    return s;
  };
  // The cases follow the verifier's order of checks. For example, raising the second count from 1
  // to 2 makes the counts total 4 against a value count of 3, and a second chunk is one too many
  // for two entries. The lambdas capture nothing, which is what lets them convert to a plain
  // function pointer.
  struct Case {
    const char* name;
    void (*spoil)(LogupHiddenMlweSurfaceV20&);
  } cases[] = {
      {"version 20201", [](auto& s) { s.version = 20201; }},
      {"value count 0", [](auto& s) { s.value_count = 0; }},
      {"beta out of range", [](auto& s) { s.beta = kLookupBetaMax + 1; }},
      {"opening list length", [](auto& s) { s.frequency_openings.pop_back(); }},
      {"count sum", [](auto& s) { s.frequencies[1].count = 2; }},
      {"frequency digest", [](auto& s) { s.frequency_digest[0] ^= 1; }},
      {"rhs", [](auto& s) { s.rhs = (s.rhs + 1) % kQ; }},
      {"statement digest", [](auto& s) { s.statement_digest[0] ^= 1; }},
      {"frequency opening value", [](auto& s) { s.frequency_openings[1].value = 8; }},
      {"frequency opening role", [](auto& s) { s.frequency_openings[0].hidden.role = 31; }},
      {"frequency opening digest", [](auto& s) { s.frequency_openings[0].opening_digest[0] ^= 1; }},
      {"public basis", [](auto& s) { s.frequency_openings[0].public_basis.commitment_digest[0] ^= 1; }},
      {"hidden commitment", [](auto& s) { s.frequency_openings[1].hidden.commitment_digest[0] ^= 1; }},
      {"zero opening", [](auto& s) { s.frequency_openings[0].zero_opening.challenge_tag ^= 1; }},
      {"chunk count", [](auto& s) { s.helper_chunks.push_back(s.helper_chunks[0]); }},
      {"chunk index", [](auto& s) { s.helper_chunks[0].start = 1; }},
      {"helper polynomial beyond its entries", [](auto& s) { s.helper_chunks[0].helper_poly.coeffs[200] = 1; }},
      {"helper sum", [](auto& s) { s.helper_chunks[0].sum = (s.helper_chunks[0].sum + 1) % kQ; }},
      {"chunk digest", [](auto& s) { s.helper_chunks[0].chunk_digest[0] ^= 1; }},
      {"chunk opening digest", [](auto& s) { s.helper_chunks[0].opening_digest[0] ^= 1; }},
      {"chunk zero opening", [](auto& s) { s.helper_chunks[0].zero_opening.error_linf += 1; }},
  };
  for (const Case& c : cases) {
    // A new copy for each case keeps one forgery from carrying over into the next.
    LogupHiddenMlweSurfaceV20 s = good;
    c.spoil(s);
    EXPECT_EQ(verify_logup_hidden_mlwe_surface_v20(reseal(s), kTestCrsSeed, kTestContext), MUROK_MP_ERR_INVALID_PROOF)
        << c.name;
  }
  // Not resealed, unlike the cases above: every other field is still right, so this reaches the
  // final surface digest comparison.
  LogupHiddenMlweSurfaceV20 stale = good;
  stale.surface_digest[0] ^= 1;
  EXPECT_EQ(verify_logup_hidden_mlwe_surface_v20(stale, kTestCrsSeed, kTestContext), MUROK_MP_ERR_INVALID_PROOF);
  // The context enters the digests and the scoped CRS contexts, so an unchanged surface must not
  // verify under another one.
  const common::Bytes other_context = {'o'};
  EXPECT_EQ(verify_logup_hidden_mlwe_surface_v20(good, kTestCrsSeed, other_context), MUROK_MP_ERR_INVALID_PROOF);
}

TEST(HiddenLookupSurface, ThreeHundredEntriesFillTwoChunks) {
  std::vector<std::uint64_t> values;
  // Multiples of 211 are distinct and ascending, and the largest, 299 * 211 = 63089, still fits in
  // 16 bits.
  for (std::uint64_t v = 0; v < 300; ++v) values.push_back(v * 211);
  values.push_back(211);  // one repeated value
  const auto s = prove_logup_hidden_mlwe_surface_v20(values, kTestCrsSeed, kTestContext, seed_of(2));
  ASSERT_TRUE(s.has_value());
  // 301 values but 300 entries, as 211 occurs twice. They split into 256 + 44, and the second
  // chunk starts at entry 256.
  ASSERT_EQ(s->frequencies.size(), 300u);
  ASSERT_EQ(s->helper_chunks.size(), 2u);
  EXPECT_EQ(s->helper_chunks[0].entry_count, 256u);
  EXPECT_EQ(s->helper_chunks[0].start, 0u);
  EXPECT_EQ(s->helper_chunks[1].entry_count, 44u);
  EXPECT_EQ(s->helper_chunks[1].start, 256u);
  // 211 is the second smallest value, after 0, so its count sits at table index 1.
  EXPECT_EQ(s->frequencies[1].count, 2u);
  EXPECT_EQ(verify_logup_hidden_mlwe_surface_v20(*s, kTestCrsSeed, kTestContext), MUROK_OK);
}

}  // namespace
}  // namespace murok::research
