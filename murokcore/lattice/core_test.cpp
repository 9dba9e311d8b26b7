/*
 * Pins the ring arithmetic to exact values: modular reduction, byte images, the validating and
 * constant-time operations, and sparse challenge products. Expected results come from plain %
 * arithmetic, from monomials worked by hand, or from a slower route through the same library, such
 * as scale-then-add for the fused step. Random operands come from generators seeded with constants
 * inside each test, so the tests share no state and can run in any order. Edge values (0, q - 1,
 * q, a foreign domain byte) are planted on top of that random data.
 */
#include "murokcore/lattice/core.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "murokcore/lattice/test_support.h"

namespace murok::lattice {
namespace {

using testing::monomial;
using testing::random_poly;

// Takes p by value, so the caller's polynomial is untouched. The domain is overwritten too:
// leaving out the last argument puts an NTT-domain p back in the coefficient domain. The value is
// stored unreduced, which is how the tests build non-canonical operands.
Poly with(Poly p, std::size_t i, std::uint64_t value, std::uint8_t domain = kCoeffDomain) {
  p.coeffs[i] = value;
  p.domain = domain;
  return p;
}

TEST(Reduction, BarrettAndWideRemainderAreExact) {
  // Both sides of each multiple of q matter, since an estimated quotient that is off by one shows
  // there; (q - 1)^2 is the largest product of two reduced values.
  const std::uint64_t values[] = {0, 1, kQ - 1, kQ, kQ + 1, 2 * kQ - 1, kQMinus1 * kQMinus1,
                                  0xFFFFFFFFFD999709ULL, ~0ULL, 1ULL << 63};
  for (std::uint64_t x : values) {
    EXPECT_EQ(barrett_reduce(x), x % kQ) << x;
    // x fills the high half, so every nonzero x gives a number beyond 64 bits, while x = 0 leaves
    // just 0x5555 and covers an empty high half.
    const u128 wide = (static_cast<u128>(x) << 64) | (x ^ 0x5555);
    EXPECT_EQ(reduce_u128(wide), static_cast<std::uint64_t>(wide % kQ)) << x;
  }
}

TEST(PolyImage, LayoutAndRoundTrip) {
  // One image is 256 * 8 + 1 = 2049 bytes, and containers add no header: 6 * 2049 = 12294, and a
  // 5x6 matrix takes 30 * 2049 = 61470.
  EXPECT_EQ(to_bytes(Poly{}), common::Bytes(2049, 0));
  EXPECT_EQ(to_bytes(PolyVec<6>{}), common::Bytes(12294, 0));
  EXPECT_EQ(to_bytes(PolyVec<2>{}).size(), 4098u);
  EXPECT_EQ(to_bytes(PolyVec<5>{}).size(), 10245u);
  EXPECT_EQ(to_bytes(PolyMat<5, 6>{}).size(), 61470u);

  // Coefficient 1 occupies bytes 8 to 15, low byte first, so 0x08 lands at 8 and 0x01 at 15; the
  // domain byte follows at 256 * 8 = 2048.
  Poly p = with(Poly{}, 1, 0x0102030405060708ULL, kNttDomain);  // the image does not reduce
  const common::Bytes image = to_bytes(p);
  EXPECT_EQ(image[8], 0x08);
  EXPECT_EQ(image[15], 0x01);
  EXPECT_EQ(image[2048], 1);

  PolyMat<5, 6> m;
  m.at(4, 5).coeffs[0] = 7;  // last member of the last row comes last
  EXPECT_EQ(to_bytes(m)[61470 - 2049], 7);

  std::mt19937_64 rng(1);
  // The NTT flag makes the round trip cover the domain byte as well, which a zero flag could not
  // distinguish from a decoder that drops it.
  const Poly r = random_poly(rng, kNttDomain);
  EXPECT_EQ(poly_from_canonical_bytes(to_bytes(r)), r);
  // The image read in place is the written one.
  EXPECT_TRUE(std::ranges::equal(image_view(r), to_bytes(r)));
  // p holds an unreduced coefficient, so the in-place view must also pass values through as
  // stored.
  EXPECT_TRUE(std::ranges::equal(image_view(p), image));
}

TEST(PolyImage, DecoderRefusesWithCodes) {
  auto image_with = [](std::size_t size, std::size_t index, std::uint8_t value) {
    common::Bytes b(size, 0);
    if (index < size) b[index] = value;
    return b;
  };
  common::Bytes coeff_q(2049, 0), coeff_max(2049, 0);
  // Coefficient 3 starts at byte 24. The pair q and q - 1 fixes the boundary: the first is
  // refused, the second decodes.
  common::store_le64(coeff_q.data() + 8 * 3, kQ);
  common::store_le64(coeff_max.data() + 8 * 3, kQMinus1);
  struct Case {
    const char* name;
    common::Bytes input;
    Expected<Poly> want;
  };
  // The wrong-length inputs are all zero, so their contents would be acceptable and the length
  // alone decides the code.
  const Case cases[] = {
      {"2048 bytes", image_with(2048, 0, 0), std::unexpected(MUROK_MP_ERR_INVALID_ARG)},
      {"2050 bytes", image_with(2050, 0, 0), std::unexpected(MUROK_MP_ERR_INVALID_ARG)},
      {"domain 2", image_with(2049, 2048, 2), std::unexpected(MUROK_MP_ERR_DOMAIN)},
      {"coefficient q", coeff_q, std::unexpected(MUROK_MP_ERR_DOMAIN)},
      {"coefficient q-1", coeff_max, with(Poly{}, 3, kQMinus1)},
  };
  for (const auto& c : cases) EXPECT_EQ(poly_from_canonical_bytes(c.input), c.want) << c.name;
}

TEST(ValidatingArithmetic, BadOperandGivesZeroPolynomial) {
  std::mt19937_64 rng(2);
  const Poly a = random_poly(rng);
  // Each bad operand breaks one condition only: this one is reduced but in the wrong domain, the
  // next has the right domain but one coefficient equal to q.
  const Poly ntt_operand = random_poly(rng, kNttDomain);
  const Poly unreduced = with(random_poly(rng), 9, kQ);
  using Op = void (*)(Poly&, const Poly&);
  for (Op op : {Op{poly_add_assign}, Op{poly_sub_assign}}) {
    // Each bad value is tried as the right operand and then as the left. Comparing with Poly{}
    // also demands domain 0, so a left operand in the NTT domain must lose its flag.
    for (const Poly& bad : {ntt_operand, unreduced}) {
      Poly x = a;
      op(x, bad);
      EXPECT_EQ(x, Poly{});
      x = bad;
      op(x, a);
      EXPECT_EQ(x, Poly{});
    }
  }
  EXPECT_EQ(schoolbook_mul(a, unreduced), Poly{});
  EXPECT_EQ(schoolbook_mul(ntt_operand, a), Poly{});

  // Scaling accepts both domains 0 and 1, so it takes a domain byte of 2 to be refused here; the
  // coefficients themselves are reduced.
  Poly scaled = with(a, 0, 5, 2);
  poly_scalar_mul_assign(scaled, 3);
  EXPECT_EQ(scaled, Poly{});
}

// The fused step equals scaling a copy and adding it, for every kind of operand on either side
// (the scaled copy of a non-canonical b is zero; of an NTT-domain b, an operand add refuses), and
// its canonical form agrees on valid operands; scalars at and past q are reduced first.
TEST(ValidatingArithmetic, FusedMulAddMatchesScaleThenAdd) {
  std::mt19937_64 rng(7);
  const Poly valid = random_poly(rng);
  // Indices 0, 1 and 5 are valid; 2 is in the NTT domain, 3 is unreduced and 4 has domain 2. Index
  // 5 against itself with x = q - 1 gives (q - 1) + (q - 1)^2 = (q - 1) + 1, which wraps to 0.
  const Poly operands[] = {valid, random_poly(rng), random_poly(rng, kNttDomain), with(random_poly(rng), 3, kQ),
                           with(random_poly(rng), 0, 1, 2), with(Poly{}, 255, kQ - 1)};
  for (std::uint64_t x : {std::uint64_t{0}, std::uint64_t{1}, kQ - 1, kQ + 5, ~std::uint64_t{0}}) {
    for (std::size_t i = 0; i < std::size(operands); ++i) {
      for (std::size_t j = 0; j < std::size(operands); ++j) {
        SCOPED_TRACE(::testing::Message() << "x=" << x << " a=" << i << " b=" << j);
        Poly want = operands[i];
        Poly scaled = operands[j];
        // Scaling keeps the NTT flag even for x = 0, so an NTT-domain b still zeroes the sum; the
        // fused step may not shortcut a zero scalar.
        poly_scalar_mul_assign(scaled, x);
        poly_add_assign(want, scaled);
        Poly got = operands[i];
        poly_mul_add_assign(got, operands[j], x);
        EXPECT_EQ(got, want);
        // The canonical form checks nothing and its result on other operands is unspecified, so it
        // is compared on valid pairs only.
        if (is_valid_coeff_operand(operands[i]) && is_valid_coeff_operand(operands[j])) {
          Poly canonical = operands[i];
          poly_mul_add_assign_ct_canonical(canonical, operands[j], x);
          EXPECT_EQ(canonical, want);
        }
      }
    }
  }
}

TEST(ValidatingArithmetic, AddSubScalarMatchModularDefinition) {
  std::mt19937_64 rng(3);
  // With q - 1 in slot 0 of both, the sum 2q - 2 must wrap to q - 2 and the difference must be 0.
  const Poly a = with(random_poly(rng), 0, kQMinus1);
  const Poly b = with(random_poly(rng), 0, kQMinus1);
  Poly sum = a, diff = a;
  poly_add_assign(sum, b);
  poly_sub_assign(diff, b);
  for (std::size_t i = 0; i < kN; ++i) {
    EXPECT_EQ(sum.coeffs[i], (a.coeffs[i] + b.coeffs[i]) % kQ);
    // q is added before subtracting so that the unsigned expression cannot drop below zero.
    EXPECT_EQ(diff.coeffs[i], (a.coeffs[i] + kQ - b.coeffs[i]) % kQ);
  }
  // Scaling keeps the NTT domain; q + 1 acts as 1.
  Poly n1 = random_poly(rng, kNttDomain), n2 = n1;
  const Poly original = n1;
  poly_scalar_mul_assign(n1, kQ + 1);
  poly_scalar_mul_assign(n2, 1);
  EXPECT_EQ(n1, original);
  EXPECT_EQ(n2, original);
  poly_scalar_mul_assign(n1, ~0ULL);
  for (std::size_t i = 0; i < kN; ++i)
    EXPECT_EQ(n1.coeffs[i], static_cast<std::uint64_t>(static_cast<u128>(original.coeffs[i]) * (~0ULL % kQ) % kQ));
}

TEST(ValidatingArithmetic, PolyVecZeroesOnlyTheFailingMember) {
  std::mt19937_64 rng(4);
  PolyVec<5> a, b;
  for (std::size_t i = 0; i < 5; ++i) a[i] = random_poly(rng), b[i] = random_poly(rng);
  // One wrong domain in the middle of b: members 0, 1, 3 and 4 must still get their ordinary
  // results.
  b[2].domain = kNttDomain;
  PolyVec<5> sum = a, diff = a;
  polyvec_add_assign(sum, b);
  polyvec_sub_assign(diff, b);
  for (std::size_t i = 0; i < 5; ++i) {
    Poly s = a[i], d = a[i];
    poly_add_assign(s, b[i]);
    poly_sub_assign(d, b[i]);
    EXPECT_EQ(sum[i], s);
    EXPECT_EQ(diff[i], d);
  }
  EXPECT_EQ(sum[2], Poly{});
  EXPECT_NE(sum[1], Poly{});
}

// The negacyclic wrap: X^i * X^j = +-X^((i+j) mod 256).
TEST(Schoolbook, MonomialProductsWrapWithMinusSign) {
  struct Case {
    std::size_t i, j;
  };
  // The exponent sums are 256, 0, 256, 203 and 510. A sum of 256 lands on slot 0 with a minus
  // sign, 203 stays positive, and 510, the highest reachable, lands on -X^254.
  for (const auto& c : {Case{255, 1}, Case{0, 0}, Case{128, 128}, Case{3, 200}, Case{255, 255}}) {
    const std::size_t k = (c.i + c.j) % kN;
    const Poly want = monomial(k, c.i + c.j >= kN ? kQMinus1 : 1);
    EXPECT_EQ(schoolbook_mul(monomial(c.i), monomial(c.j)), want) << c.i << "," << c.j;
    EXPECT_EQ(schoolbook_mul_ct_canonical(monomial(c.i), monomial(c.j)), want) << c.i << "," << c.j;
  }
}

TEST(Schoolbook, CommutesAndDistributesOverAddition) {
  std::mt19937_64 rng(5);
  const Poly a = random_poly(rng), b = random_poly(rng), c = random_poly(rng);
  EXPECT_EQ(schoolbook_mul(a, b), schoolbook_mul(b, a));
  // The sum has to be reduced before it is multiplied: schoolbook_mul would answer an unreduced
  // operand with the zero polynomial.
  Poly b_plus_c = b;
  poly_add_assign(b_plus_c, c);
  Poly ab_plus_ac = schoolbook_mul(a, b);
  poly_add_assign(ab_plus_ac, schoolbook_mul(a, c));
  EXPECT_EQ(schoolbook_mul(a, b_plus_c), ab_plus_ac);
  // All coefficients q - 1: every accumulator holds its largest value.
  Poly max;
  max.coeffs.fill(kQMinus1);
  // Since (q - 1)^2 is 1 mod q, slot k collects k + 1 ones and loses 255 - k, giving 2k - 254: q -
  // 254 at slot 0 and 0 at slot 127.
  EXPECT_EQ(schoolbook_mul_ct_canonical(max, max), schoolbook_mul(max, max));
}

TEST(ConstantTime, MatVecMatchesSumOfProducts) {
  std::mt19937_64 rng(6);
  PolyMat<5, 6> a;
  PolyVec<6> v;
  for (auto& row : a.rows)
    for (auto& p : row.polys) p = random_poly(rng);
  for (auto& p : v.polys) p = random_poly(rng);
  const PolyVec<5> out = poly_mat_vec_mul_schoolbook_ct_canonical(a, v);
  for (std::size_t i = 0; i < 5; ++i) {
    // Starts as the zero polynomial in domain 0, a valid operand, so the validating add can
    // accumulate the row's six products.
    Poly want;
    for (std::size_t j = 0; j < 6; ++j) poly_add_assign(want, schoolbook_mul(a.at(i, j), v[j]));
    EXPECT_EQ(out[i], want) << i;
  }
}

TEST(ConstantTime, AddSubNegEq) {
  std::mt19937_64 rng(7);
  PolyVec<6> a, b;
  for (std::size_t i = 0; i < 6; ++i) a[i] = random_poly(rng), b[i] = random_poly(rng);
  a[0].coeffs[0] = kQMinus1, b[0].coeffs[0] = kQMinus1;  // sum wraps
  a[0].coeffs[1] = 0, b[0].coeffs[1] = kQMinus1;         // difference wraps
  a[1].domain = kNttDomain;                               // domain bytes are left alone
  // The expected vectors start as copies of a so that they carry its domain bytes, including the
  // NTT flag on member 1; only coefficients are recomputed below.
  PolyVec<6> sum = a, diff = a, want_sum = a, want_diff = a;
  polyvec_add_assign_ct_canonical(sum, b);
  polyvec_sub_assign_ct_canonical(diff, b);
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t k = 0; k < kN; ++k) {
      want_sum[i].coeffs[k] = (a[i].coeffs[k] + b[i].coeffs[k]) % kQ;
      want_diff[i].coeffs[k] = (a[i].coeffs[k] + kQ - b[i].coeffs[k]) % kQ;
    }
  EXPECT_EQ(sum, want_sum);
  EXPECT_EQ(diff, want_diff);

  // Slot 0 is zero and must stay 0, not become q, which would be unreduced; slot 1 turns from 1
  // into q - 1.
  Poly p = monomial(1);
  p.domain = kNttDomain;
  const Poly neg = ct_poly_neg(p);
  EXPECT_EQ(neg.coeffs[0], 0u);
  EXPECT_EQ(neg.coeffs[1], kQMinus1);
  EXPECT_EQ(neg.domain, kNttDomain);

  PolyVec<2> x{{random_poly(rng), random_poly(rng)}}, y = x;
  EXPECT_TRUE(polyvec_ct_eq(x, y));
  y[1].domain = kNttDomain;
  EXPECT_FALSE(polyvec_ct_eq(x, y));
  // Restores equality first, so the next comparison rests on a single flipped bit in the very last
  // coefficient.
  y = x;
  y[1].coeffs[255] ^= 1;
  EXPECT_FALSE(polyvec_ct_eq(x, y));
}

TEST(SparseChallenge, FromPoly) {
  Poly c;
  c.coeffs[3] = 1;
  c.coeffs[7] = kQMinus1;
  EXPECT_EQ(sparse_challenge_from_poly(c), (SparseChallenge{{3}, {7}}));
  EXPECT_EQ(sparse_challenge_from_poly(with(c, 9, 2)), std::unexpected(MUROK_MP_ERR_DOMAIN));
  // Writing 0 keeps every coefficient acceptable, leaving the domain flag as the sole cause of
  // refusal.
  EXPECT_EQ(sparse_challenge_from_poly(with(c, 9, 0, kNttDomain)), std::unexpected(MUROK_MP_ERR_DOMAIN));
}

TEST(SparseChallenge, ProductMatchesSchoolbook) {
  struct Case {
    const char* name;
    SparseChallenge ch;
    Poly a;
    Poly want;
  };
  // A wrap flips the sign, so a -1 position that wraps adds: 200 + 100 = 300 lands on slot 44 with
  // +1. A position listed twice counts twice, giving the coefficient 2.
  const Case cases[] = {
      {"X^255 * 1", {{255}, {}}, monomial(0), monomial(255)},
      {"X^255 * X", {{255}, {}}, monomial(1), monomial(0, kQMinus1)},
      {"-X^0 * X^5", {{}, {0}}, monomial(5), monomial(5, kQMinus1)},
      {"-X^200 * X^100 wraps to +", {{}, {200}}, monomial(100), monomial(44)},
      {"repeat applies twice", {{2, 2}, {}}, monomial(0), monomial(2, 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(poly_mul_sparse_challenge_negacyclic(c.a, c.ch), c.want) << c.name;

  std::mt19937_64 rng(8);
  const Poly a = random_poly(rng);
  Poly c;
  // Multiples of 7 alternate between even and odd, so both position lists are filled: -1 at 0, +1
  // at 7, -1 at 14, up to -1 at 252.
  for (std::size_t i = 0; i < kN; i += 7) c.coeffs[i] = (i % 2) ? 1 : kQMinus1;
  EXPECT_EQ(poly_mul_sparse_poly_negacyclic(a, c), schoolbook_mul(a, c));
}

TEST(SparseChallenge, ProductRefusesBadInput) {
  std::mt19937_64 rng(9);
  const Poly a = random_poly(rng);
  // Position 1 is valid and is applied before 256 is met, so this also shows that a partly built
  // product is never returned.
  EXPECT_EQ(poly_mul_sparse_challenge_negacyclic(a, {{1, 256}, {}}), std::unexpected(MUROK_MP_ERR_DOMAIN));
  EXPECT_EQ(poly_mul_sparse_challenge_negacyclic(a, {{}, {300}}), std::unexpected(MUROK_MP_ERR_DOMAIN));
  EXPECT_EQ(poly_mul_sparse_challenge_negacyclic(with(a, 0, kQ), {{1}, {}}), std::unexpected(MUROK_MP_ERR_DOMAIN));
  // The refusal comes from converting the polynomial, as 5 is neither 0, 1 nor q - 1, and its code
  // is passed on unchanged.
  EXPECT_EQ(poly_mul_sparse_poly_negacyclic(a, monomial(0, 5)), std::unexpected(MUROK_MP_ERR_DOMAIN));
}

TEST(Validation, PolyVecCoeffDomain) {
  std::mt19937_64 rng(10);
  PolyVec<6> v;
  for (auto& p : v.polys) p = random_poly(rng);
  EXPECT_TRUE(validate_polyvec_coeff_domain(v));
  // Each member is spoiled in turn, by domain and then by its last coefficient, so a check that
  // skips a member or stops short of slot 255 fails.
  for (std::size_t i = 0; i < 6; ++i) {
    PolyVec<6> bad = v;
    bad[i].domain = kNttDomain;
    EXPECT_FALSE(validate_polyvec_coeff_domain(bad)) << i;
    bad = v;
    bad[i].coeffs[kN - 1] = kQ;
    EXPECT_FALSE(validate_polyvec_coeff_domain(bad)) << i;
  }
}

TEST(Zeroize, LeavesTheZeroPolynomial) {
  std::mt19937_64 rng(11);
  // The first member is in the NTT domain, so clearing the coefficients alone would not make it
  // equal to a default polynomial.
  PolyVec<2> v{{random_poly(rng, kNttDomain), random_poly(rng)}};
  v.zeroize();
  EXPECT_EQ(v, PolyVec<2>{});
}

}  // namespace
}  // namespace murok::lattice
