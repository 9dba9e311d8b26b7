/*
 * Checks that a typed polynomial can only be obtained from a valid Poly of the matching domain,
 * and that the typed operations keep to this. Values from seeded generators go through
 * construction, the transform and its inverse, and the byte image. Each refusal is tested with an
 * input that breaks one rule, so the error code can be traced to that rule.
 */
#include "murokcore/lattice/typed_poly.h"

#include <gtest/gtest.h>

#include <random>

#include "common/expected_test_support.h"
#include "murokcore/lattice/test_support.h"

namespace murok::lattice {
namespace {

using testing::monomial;
using testing::random_poly;
using common::testing::error_of;

TEST(TypedPoly, ConstructionEnforcesTheDomain) {
  std::mt19937_64 rng(4);
  const Poly coeff = random_poly(rng);
  const Poly ntt_form = random_poly(rng, kNttDomain);
  Poly unreduced = coeff;
  // q is the smallest unreduced value, and the domain flag stays valid, so only the range check
  // can refuse it.
  unreduced.coeffs[9] = kQ;

  EXPECT_TRUE(CoeffPoly::try_from_poly(coeff).has_value());
  EXPECT_EQ(error_of(CoeffPoly::try_from_poly(ntt_form)), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(error_of(CoeffPoly::try_from_poly(unreduced)), MUROK_MP_ERR_DOMAIN);
  EXPECT_TRUE(NttPoly::try_from_poly(ntt_form).has_value());
  EXPECT_EQ(error_of(NttPoly::try_from_poly(coeff)), MUROK_MP_ERR_DOMAIN);
}

TEST(TypedPoly, TransformsRoundTripAndMultiply) {
  std::mt19937_64 rng(5);
  // Dereferencing without a check relies on random_poly drawing coefficients from 0 to q - 1 and
  // setting the coefficient domain by default.
  const CoeffPoly p = *CoeffPoly::try_from_poly(random_poly(rng));
  const Expected<NttPoly> forward = ntt_forward(p);
  ASSERT_TRUE(forward.has_value());
  EXPECT_EQ(forward->poly().domain, kNttDomain);
  EXPECT_EQ(invntt(*forward), p);

  // X^255 * X = -1: the product of the transforms, transformed back, is the constant q - 1.
  const NttPoly a = *ntt_forward(*CoeffPoly::try_from_poly(monomial(255)));
  const NttPoly b = *ntt_forward(*CoeffPoly::try_from_poly(monomial(1)));
  const Expected<NttPoly> product = pointwise_mul(a, b);
  ASSERT_TRUE(product.has_value());
  EXPECT_EQ(invntt(*product)->poly(), monomial(0, kQMinus1));
}

TEST(TypedPoly, CanonicalBytes) {
  std::mt19937_64 rng(6);
  const CoeffPoly p = *CoeffPoly::try_from_poly(random_poly(rng));
  const common::Bytes image = to_canonical_bytes(p);
  ASSERT_EQ(image.size(), kPolyImageSize);
  EXPECT_EQ(image, to_bytes(p.poly()));
  EXPECT_EQ(from_canonical_bytes(image), p);

  common::Bytes short_image(image.begin(), image.end() - 1);
  EXPECT_EQ(error_of(from_canonical_bytes(short_image)), MUROK_MP_ERR_INVALID_ARG);
  common::Bytes domain2 = image;
  // The domain flag is the last byte, after 256 coefficients of 8 bytes each.
  domain2.back() = 2;
  EXPECT_EQ(error_of(from_canonical_bytes(domain2)), MUROK_MP_ERR_DOMAIN);
  common::Bytes unreduced = image;
  // This overwrites the first coefficient, which occupies bytes 0 to 7 in little-endian order.
  common::store_le64(unreduced.data(), kQ);
  EXPECT_EQ(error_of(from_canonical_bytes(unreduced)), MUROK_MP_ERR_DOMAIN);
  // The raw reader accepts the image of an NTT-domain value; the typed one does not.
  const common::Bytes ntt_image = to_bytes(random_poly(rng, kNttDomain));
  EXPECT_TRUE(poly_from_canonical_bytes(ntt_image).has_value());
  EXPECT_EQ(error_of(from_canonical_bytes(ntt_image)), MUROK_MP_ERR_DOMAIN);
}

}  // namespace
}  // namespace murok::lattice
