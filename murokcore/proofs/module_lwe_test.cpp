/*
 * Checks the commitment, response, weight and digest functions against results obtained another
 * way. The arithmetic is compared with schoolbook multiplication in the coefficient domain, which
 * uses no NTT product. The hashing is compared with byte streams assembled by hand, so a changed
 * label, order, width or length prefix shows up as a mismatch. Refusal tests spoil one operand at
 * a time and expect the domain error, and random inputs come from fixed generator seeds, so a
 * failure repeats.
 */
#include "murokcore/proofs/module_lwe.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "common/expected_test_support.h"
#include "murokcore/lattice/commitment_test_support.h"
#include "murokcore/lattice/ntt.h"
#include "murokcore/lattice/sampling.h"
#include "murokcore/lattice/test_support.h"

namespace murok::proofs {
namespace {

using lattice::testing::append;
using lattice::testing::append_le64;
using lattice::testing::append_lp;
using lattice::testing::seed_of;
using common::testing::error_of;

using lattice::kNttDomain;
using lattice::kQ;
namespace lt = lattice::testing;

// The label and seed are fixed, so each call gives the same matrix and a test can rebuild a clean
// one at will.
PolyMat<2, 2> test_matrix() {
  return lattice::expand_mat_ntt_with_dst(common::as_bytes("module-lwe-test"), seed_of(0x3c));
}

// Takes its argument by value, so the caller's polynomial stays in NTT form while the copy is
// transformed.
Poly coefficient_form(Poly p) {
  EXPECT_EQ(lattice::invntt(p), MUROK_OK);
  return p;
}

TEST(ModuleLweCommit, EdgeValues) {
  const PolyMat<2, 2> a = test_matrix();
  // Default vectors are zero and marked as coefficient form, so they are valid operands, and A*0 +
  // 0 must be zero.
  EXPECT_EQ(module_lwe_commit_ntt(a, {}, {}), PolyVec<2>{});
  // With s = (1, 0) and no error the product is column 0 of the matrix, which shows that entries
  // are read row by row and not transposed.
  const PolyVec<2> unit_first{{lt::monomial(0, 1), Poly{}}};
  const auto column0 = module_lwe_commit_ntt(a, unit_first, {});
  ASSERT_TRUE(column0.has_value());
  EXPECT_EQ((*column0)[0], coefficient_form(a.at(0, 0)));
  EXPECT_EQ((*column0)[1], coefficient_form(a.at(1, 0)));
}

TEST(ModuleLweCommit, EqualsTheSchoolbookProductPlusError) {
  const PolyMat<2, 2> a = test_matrix();
  std::mt19937_64 rng(11);
  PolyVec<2> s, e;
  for (Poly& p : s.polys) p = lt::random_poly(rng);
  for (Poly& p : e.polys) p = lt::random_poly(rng);
  const auto t = module_lwe_commit_ntt(a, s, e);
  ASSERT_TRUE(t.has_value());
  for (std::size_t i = 0; i < 2; ++i) {
    // Row i of the expected value starts from e[i] and gains a(i, j) * s[j] for both j, with the
    // matrix entries brought back to coefficient form first.
    Poly want = e[i];
    for (std::size_t j = 0; j < 2; ++j)
      lattice::poly_add_assign(want, lattice::schoolbook_mul(coefficient_form(a.at(i, j)), s[j]));
    EXPECT_EQ((*t)[i], want) << i;
  }
}

TEST(ModuleLweCommit, RefusesOperandsInTheWrongDomain) {
  struct Case {
    const char* name;
    std::function<void(PolyMat<2, 2>&, PolyVec<2>&, PolyVec<2>&)> change;
  };
  // Each case spoils one thing in operands that are otherwise valid. kQ is the smallest unreduced
  // value, so it tests the exact edge of the range check.
  const Case cases[] = {
      {"matrix entry in coefficient domain", [](auto& a, auto&, auto&) { a.at(1, 1).domain = 0; }},
      {"matrix entry unreduced", [](auto& a, auto&, auto&) { a.at(0, 1).coeffs[3] = kQ; }},
      {"s in NTT domain", [](auto&, auto& s, auto&) { s[0].domain = kNttDomain; }},
      {"s unreduced", [](auto&, auto& s, auto&) { s[1].coeffs[0] = kQ; }},
      {"e in NTT domain", [](auto&, auto&, auto& e) { e[1].domain = kNttDomain; }},
      {"e unreduced", [](auto&, auto&, auto& e) { e[0].coeffs[255] = ~std::uint64_t{0}; }},
  };
  for (const Case& c : cases) {
    // Built afresh for each case, so that a change made by one does not carry over to the next.
    PolyMat<2, 2> a = test_matrix();
    PolyVec<2> s, e;
    c.change(a, s, e);
    const auto t = module_lwe_commit_ntt(a, s, e);
    ASSERT_FALSE(t.has_value()) << c.name;
    EXPECT_EQ(t.error(), MUROK_MP_ERR_DOMAIN) << c.name;
  }
}

TEST(OutputOpeningBinding, FramingAndAmountSensitivity) {
  const PolyVec<2> commitment{{lt::monomial(1, 9), lt::monomial(2, 8)}};
  const auto asset = seed_of(0xA5);
  const auto context = seed_of(0x5A);
  common::Bytes stream;
  append(stream, common::as_bytes("Murok-NativeLattice-OutputOpeningBinding-v1"));
  append(stream, lattice::to_bytes(commitment));
  append(stream, asset);
  append_le64(stream, 1000);
  append_lp(stream, context);  // the eight bytes 32 precede the context
  EXPECT_EQ(output_commitment_opening_binding_digest(commitment, asset, 1000, context), primitives::blake3(stream));
  // One unit more in the amount must give another digest.
  EXPECT_NE(output_commitment_opening_binding_digest(commitment, asset, 1001, context),
            output_commitment_opening_binding_digest(commitment, asset, 1000, context));
}

TEST(Responses, NttAndCoefficientForms) {
  std::mt19937_64 rng(5);
  const Poly y = lt::random_poly(rng, kNttDomain);
  const Poly c = lt::random_poly(rng, kNttDomain);
  const Poly s = lt::random_poly(rng, kNttDomain);
  Poly zero;
  zero.domain = kNttDomain;
  // With c zero the product vanishes and y comes back unchanged; with y zero, in the next check,
  // only the slot products remain.
  EXPECT_EQ(compute_response_ntt(y, zero, s), y);
  EXPECT_EQ(compute_response_ntt(zero, c, s), lattice::poly_ntt_slot_product_checked(c, s));

  // In the coefficient domain the response is y' + c'*s'.
  const auto z = compute_response_coeff(y, c, s);
  ASSERT_TRUE(z.has_value());
  // The transform is linear and turns slot products into ring products, so the expected value can
  // be built wholly from coefficient forms.
  Poly want = coefficient_form(y);
  lattice::poly_add_assign(want, lattice::schoolbook_mul(coefficient_form(c), coefficient_form(s)));
  EXPECT_EQ(*z, want);
}

TEST(Responses, RefuseOperandsOutsideTheNttDomain) {
  std::mt19937_64 rng(6);
  const Poly good = lt::random_poly(rng, kNttDomain);
  const Poly coeff_domain = lt::random_poly(rng);
  Poly unreduced = good;
  unreduced.coeffs[0] = kQ;
  struct Case {
    const Poly *y, *c, *s;
  };
  // The bad operand moves through the y, c and s positions, so that each of the three checks is
  // needed for the test to pass.
  for (const Case& k : {Case{&coeff_domain, &good, &good}, Case{&good, &unreduced, &good},
                        Case{&good, &good, &coeff_domain}}) {
    EXPECT_EQ(error_of(compute_response_ntt(*k.y, *k.c, *k.s)), MUROK_MP_ERR_DOMAIN);
    EXPECT_EQ(error_of(compute_response_coeff(*k.y, *k.c, *k.s)), MUROK_MP_ERR_DOMAIN);
  }
}

// The weights rebuilt from bytes: the transcript LP(domain), LP("context"), LP(ctx), LP("count"),
// LP(LE64 count), then LP(label) appended and read as an extendable output.
std::vector<std::uint64_t> weights_from_framing(common::ByteSpan context, std::uint64_t count) {
  // Assembled without the transcript class, so a change in that class's framing is caught as well.
  common::Bytes stream;
  append_lp(stream, common::as_bytes("Murok-NativeLattice-LinearAggregation-v1"));
  append_lp(stream, common::as_bytes("context")), append_lp(stream, context);
  common::Bytes count_le;
  append_le64(count_le, count);
  append_lp(stream, common::as_bytes("count")), append_lp(stream, count_le);
  append_lp(stream, common::as_bytes("aggregation.weights"));
  std::vector<std::uint8_t> out(8 * count);
  primitives::Blake3().update(stream).finalize(out);
  std::vector<std::uint64_t> weights(count);
  for (std::size_t i = 0; i < count; ++i) weights[i] = common::load_le64(out.data() + 8 * i) % 255 + 1;
  return weights;
}

TEST(AggregationWeights, FramingRangeAndCountBinding) {
  const common::Bytes context = {'a', 'g', 'g'};
  const auto w4 = derive_aggregation_weights(context, 4);
  ASSERT_TRUE(w4.has_value());
  EXPECT_EQ(*w4, weights_from_framing(context, 4));

  // The same context and count must give the same list again.
  EXPECT_EQ(derive_aggregation_weights(context, 4), w4);
  const auto w3 = derive_aggregation_weights(context, 3);
  ASSERT_TRUE(w3.has_value());
  // The count is hashed, so asking for three weights must not return the first three of four.
  EXPECT_NE(*w3, std::vector<std::uint64_t>(w4->begin(), w4->begin() + 3));
  EXPECT_EQ(derive_aggregation_weights(context, 0), std::vector<std::uint64_t>{});

  const auto many = derive_aggregation_weights(context, 2000);
  ASSERT_TRUE(many.has_value());
  for (std::uint64_t w : *many) ASSERT_TRUE(w >= 1 && w <= 255);
}

// Every count whose 8-byte-per-weight list can be held is served (no limit of our own); a count
// whose list cannot be represented or allocated is refused with -5.
TEST(AggregationWeights, CountsAboveTheLimitAreRefusedBeforeAllocating) {
  const common::Bytes context = {'a', 'g', 'g'};
  // That is 1,048,577 weights, well under the limit of 16,777,216, so the request must be served
  // in full.
  const std::uint64_t beyond_a_mebi_weights = (std::uint64_t{1} << 20) + 1;
  EXPECT_EQ(derive_aggregation_weights(context, beyond_a_mebi_weights),
            weights_from_framing(context, beyond_a_mebi_weights));
  // The first count is one past the limit. Others would upset a byte size worked out before the
  // check: 8 * 2^61 wraps to 0 in 64 bits, and 8 * (2^64 - 1) wraps to 2^64 - 8.
  for (const std::uint64_t count : {kMaxAggregationWeights + 1, ~std::uint64_t{0}, ~std::uint64_t{0} / 8,
                                    std::uint64_t{1} << 61, std::uint64_t{1} << 50})
    EXPECT_EQ(error_of(derive_aggregation_weights(context, count)), MUROK_MP_ERR_LIMIT_EXCEEDED) << count;
}

TEST(AggregationProfile, DigestFraming) {
  // Five different values, so that swapping two fields of equal width changes the stream.
  const AggregationSoundnessProfile p{1, 2, 3, 4, 5};
  const common::Bytes extra = {'x', 'y'};
  common::Bytes stream;
  append(stream, common::as_bytes("Murok-NativeLattice-AggregationSoundnessProfile-v1"));
  // Version and flags take four bytes each, the three numbers between them eight.
  append(stream, common::Bytes{1, 0, 0, 0});
  append_le64(stream, 2), append_le64(stream, 3), append_le64(stream, 4);
  append(stream, common::Bytes{5, 0, 0, 0});
  append_lp(stream, extra);
  EXPECT_EQ(p.digest(extra), primitives::blake3(stream));
}

TEST(NullifierContextAbsorb, FramingAndTagLimit) {
  // The tag is exactly 64 bytes long, the largest size accepted.
  NullifierContext ctx{1, 2, 3, 4, 5, seed_of(6), common::Bytes(64, 7)};
  lattice::DigestBuilder h;
  ASSERT_EQ(ctx.absorb(h), MUROK_OK);
  common::Bytes stream = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  append_le64(stream, 4);
  append(stream, common::Bytes{5, 0, 0, 0});
  append(stream, seed_of(6));
  append_lp(stream, ctx.tag);
  EXPECT_EQ(h.finalize(), primitives::blake3(stream));

  ctx.tag.push_back(7);  // 65 bytes
  lattice::DigestBuilder untouched;
  EXPECT_EQ(ctx.absorb(untouched), MUROK_MP_ERR_DOMAIN);
  // After the refusal the digest must equal that of an empty input, which shows that not even the
  // version was absorbed.
  EXPECT_EQ(untouched.finalize(), primitives::Blake3().finalize());
}

}  // namespace
}  // namespace murok::proofs
