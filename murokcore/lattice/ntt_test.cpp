/*
 * Checks the transform of ntt.h against slower references written from the definition and against
 * known values. The references use the compile-time tables directly, so a mismatch points to the
 * fast loop or to a table. Products are compared with schoolbook multiplication along two paths,
 * the one-call product and transform, slot product, inverse. Refusal tests also compare the output
 * with its earlier value, so a function that writes before it validates fails. The random
 * generators have fixed seeds, which makes a failure repeatable.
 */
#include "murokcore/lattice/ntt.h"

#include <gtest/gtest.h>

#include "murokcore/lattice/ntt_tables.h"
#include "murokcore/lattice/test_support.h"

namespace murok::lattice {
namespace {

using testing::monomial;
using testing::random_poly;

// The transform written straight from its definition: twist, then the textbook cyclic transform.
Poly reference_ntt(Poly p) {
  // psi^256 = -1, so scaling coefficient j by psi^j turns the negacyclic wrap into a cyclic one
  // that the plain transform can handle.
  for (std::size_t j = 0; j < kN; ++j) p.coeffs[j] = mul_mod(p.coeffs[j], kTwist[j]);
  cyclic_ntt_with_twiddles(p.coeffs, kForwardTwiddles);
  p.domain = kNttDomain;
  return p;
}

// Undoes the steps in reverse order. No separate division by 256 appears because kInverseTwist
// already carries the factor 256^-1.
Poly reference_invntt(Poly p) {
  cyclic_ntt_with_twiddles(p.coeffs, kInverseTwiddles);
  for (std::size_t j = 0; j < kN; ++j) p.coeffs[j] = mul_mod(p.coeffs[j], kInverseTwist[j]);
  p.domain = kCoeffDomain;
  return p;
}

TEST(NttTables, RootsAndTellingEntries) {
  EXPECT_EQ(kPsi, 57844624u);
  EXPECT_EQ(kOmega, 26238939u);
  EXPECT_EQ(kOmegaInv, 31840780u);
  EXPECT_EQ(kNInv, 167116801u);
  EXPECT_EQ(kPsiInv, 64014230u);
  EXPECT_EQ(kForwardTwiddles[0], 1u);
  EXPECT_EQ(kForwardTwiddles[1], 1u);
  EXPECT_EQ(kForwardTwiddles[2], 65249968u);
  EXPECT_EQ(kForwardTwiddles[3], 1u);
  EXPECT_EQ(kTwist[1], 57844624u);
  EXPECT_EQ(kTwist[2], 26238939u);
  EXPECT_EQ(kInverseTwiddles[2], 102522193u);
  EXPECT_EQ(kInverseTwist[0], 167116801u);
  EXPECT_EQ(kInverseTwist[1], 69718216u);
  // The powers of psi cancel and leave the 256^-1 that the inverse twist carries, so the product
  // is kNInv and not 1.
  for (std::size_t j = 0; j < kN; ++j) EXPECT_EQ(mul_mod(kTwist[j], kInverseTwist[j]), kNInv) << j;
  for (std::size_t i = 0; i < kN - 1; ++i) EXPECT_EQ(mul_mod(kForwardTwiddles[i], kInverseTwiddles[i]), 1u) << i;
}

TEST(Ntt, KnownTransforms) {
  Poly one = monomial(0);
  ASSERT_EQ(ntt(one), MUROK_OK);
  Poly ones;
  ones.coeffs.fill(1);
  ones.domain = kNttDomain;
  EXPECT_EQ(one, ones);

  // Slot k holds the value of the polynomial at psi^(2k+1), so X gives psi in slot 0 and psi^3 in
  // slot 1. This also pins the output order.
  Poly x = monomial(1);
  ASSERT_EQ(ntt(x), MUROK_OK);
  EXPECT_EQ(x.coeffs[0], 57844624u);
  for (std::size_t k = 0; k < kN; ++k) EXPECT_EQ(x.coeffs[k], pow_mod(kPsi, 2 * k + 1)) << k;
}

TEST(Ntt, MatchesDefinitionAndInverts) {
  std::mt19937_64 rng(21);
  Poly extremes;
  extremes.coeffs.fill(kQMinus1);
  std::vector<Poly> inputs = {Poly{}, extremes};
  for (int i = 0; i < 20; ++i) inputs.push_back(random_poly(rng));
  for (const Poly& a : inputs) {
    Poly t = a;
    ASSERT_EQ(ntt(t), MUROK_OK);
    EXPECT_EQ(t, reference_ntt(a));
    Poly back = t;
    ASSERT_EQ(invntt(back), MUROK_OK);
    EXPECT_EQ(back, a);
    EXPECT_EQ(reference_invntt(t), a);
  }
}

TEST(Ntt, RefusesWrongDomainOrUnreducedAndLeavesValue) {
  std::mt19937_64 rng(22);
  Poly unreduced = random_poly(rng);
  // q itself is the smallest unreduced value, so an off-by-one in the range check shows here.
  unreduced.coeffs[100] = kQ;
  Poly unreduced_ntt = unreduced;
  unreduced_ntt.domain = kNttDomain;
  Poly domain2 = random_poly(rng, 2);
  struct Case {
    const char* name;
    MurokErrorCode (*transform)(Poly&);
    Poly input;
  };
  const Case cases[] = {
      {"ntt of NTT-domain value", ntt, random_poly(rng, kNttDomain)},
      {"ntt of coefficient q", ntt, unreduced},
      {"ntt of domain 2", ntt, domain2},
      {"invntt of coefficient-domain value", invntt, random_poly(rng)},
      {"invntt of coefficient q", invntt, unreduced_ntt},
      {"invntt of domain 2", invntt, domain2},
  };
  for (const auto& c : cases) {
    Poly p = c.input;
    EXPECT_EQ(c.transform(p), MUROK_MP_ERR_DOMAIN) << c.name;
    EXPECT_EQ(p, c.input) << c.name;
  }
}

TEST(NttProducts, AgreeWithSchoolbook) {
  std::mt19937_64 rng(23);
  Poly max;
  max.coeffs.fill(kQMinus1);
  struct Case {
    Poly a, b;
  };
  // X^255 * X = X^256 = -1 tests the sign of the wrap, and all coefficients at q-1 test the
  // largest reduced operands.
  std::vector<Case> cases = {{monomial(255), monomial(1)}, {max, max}, {monomial(0), max}};
  for (int i = 0; i < 8; ++i) cases.push_back({random_poly(rng), random_poly(rng)});
  for (const auto& c : cases) {
    const Poly want = schoolbook_mul(c.a, c.b);
    Poly out;
    ASSERT_EQ(poly_mul_negacyclic_ntt(out, c.a, c.b), MUROK_OK);
    EXPECT_EQ(out, want);

    Poly ta = c.a, tb = c.b;
    ASSERT_EQ(ntt(ta), MUROK_OK);
    ASSERT_EQ(ntt(tb), MUROK_OK);
    Expected<Poly> slots = poly_ntt_slot_product_checked(ta, tb);
    ASSERT_TRUE(slots.has_value());
    EXPECT_EQ(slots->domain, kNttDomain);
    ASSERT_EQ(invntt(*slots), MUROK_OK);
    EXPECT_EQ(*slots, want);
  }
  Poly x255 = monomial(255);  // aliasing output and operand
  ASSERT_EQ(poly_mul_negacyclic_ntt(x255, x255, monomial(1)), MUROK_OK);
  // The product is -1, stored as q-1 in coefficient 0.
  EXPECT_EQ(x255, monomial(0, kQMinus1));
}

TEST(NttProducts, RefuseBadOperandsAndLeaveOutput) {
  std::mt19937_64 rng(24);
  const Poly coeff = random_poly(rng), slots = random_poly(rng, kNttDomain);
  Poly unreduced_slots = slots;
  unreduced_slots.coeffs[0] = kQ;
  // A random value with a domain tag that no operation here produces, so a write to the output on
  // the error path is noticed.
  const Poly sentinel = random_poly(rng, 2);
  struct Case {
    const char* name;
    MurokErrorCode (*op)(Poly&, const Poly&, const Poly&);
    Poly a, b;
  };
  const Case cases[] = {
      {"slot product with coefficient operand", poly_mul_ntt, slots, coeff},
      {"slot product with unreduced operand", poly_mul_ntt, unreduced_slots, slots},
      {"negacyclic product with NTT operand", poly_mul_negacyclic_ntt, coeff, slots},
  };
  for (const auto& c : cases) {
    Poly out = sentinel;
    EXPECT_EQ(c.op(out, c.a, c.b), MUROK_MP_ERR_DOMAIN) << c.name;
    EXPECT_EQ(out, sentinel) << c.name;
  }
  EXPECT_EQ(poly_ntt_slot_product_checked(coeff, slots), std::unexpected(MUROK_MP_ERR_DOMAIN));
}

TEST(Butterfly, ProcessesShortestLengthOnly) {
  // Lengths 3, 2 and 5 leave two butterflies, and a[2] = 3 must stay. The first gives 1 + 1*5 = 6
  // and 1 - 5 = q-4.
  std::vector<std::uint64_t> a = {1, 2, 3}, b = {5, kQMinus1}, w = {1, 2, 3, 4, 5};
  butterfly_block_dispatch(a, b, w);
  EXPECT_EQ(a, (std::vector<std::uint64_t>{6, 0, 3}));  // 2 + 2*(q-1) = -0 mod q
  EXPECT_EQ(b, (std::vector<std::uint64_t>{kQ - 4, 4}));
  // Runs on the results above: a[0] = 6 + (q-4) = 2 mod q and a[1] = 0 + 2*4 = 8.
  butterfly_block_dispatch_v19(a, b, w);
  EXPECT_EQ(a, (std::vector<std::uint64_t>{(6 + kQ - 4) % kQ, 8, 3}));
}

TEST(AccelerationProfile, LanesFollowFeatures) {
  const NttAccelerationProfile here = ntt_acceleration_profile_v19();
  EXPECT_EQ(here.selected_lanes_u32, here.avx512f ? 16u : (here.avx2 ? 8u : 1u));
  EXPECT_EQ(avx2_runtime_available(), here.avx2);
  EXPECT_EQ(validate_ntt_backend(), MUROK_OK);
  EXPECT_EQ(validate_ntt_backend_full_diagnostic(), MUROK_OK);
}

}  // namespace
}  // namespace murok::lattice
