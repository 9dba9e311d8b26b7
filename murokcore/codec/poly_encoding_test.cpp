/*
 * Pins the byte layouts of a single polynomial and the edges of what the codecs accept. Round
 * trips use a spread of coefficients, while single set coefficients show the exact offsets. The
 * refusal tests sit on the boundary between q - 1 = 0x0A000000, which is accepted, and q =
 * 0x0A000001, which is not.
 */
#include "murokcore/codec/poly_encoding.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "murokcore/proofs/serialization.h"

namespace murok::codec {
namespace {

using common::Bytes;
using lattice::Poly;
using common::testing::error_of;

// Spreads the coefficients over the range below q: coefficient 1 is 2654435761 mod 167772161 =
// 137853346. Coefficient 7 is then set to q - 1, so the round trips also carry the largest legal
// value.
Poly sample_poly(std::uint8_t domain) {
  Poly p;
  for (std::size_t i = 0; i < lattice::kN; ++i) p.coeffs[i] = (i * 2654435761u) % lattice::kQ;
  p.coeffs[7] = lattice::kQMinus1;
  p.domain = domain;
  return p;
}

TEST(PolyCanonicalEncoding, LayoutAndRoundTrip) {
  // The 0xEE fill shows that the encoder really writes the zero bytes, the three reserved ones
  // included.
  Bytes out(kPolyCanonicalSize, 0xEE);
  ASSERT_EQ(encode_poly_canonical(Poly{}, out), MUROK_OK);
  EXPECT_EQ(out, Bytes(kPolyCanonicalSize, 0));  // the zero polynomial in coefficient form

  Poly ntt_zero;
  ntt_zero.domain = lattice::kNttDomain;
  ASSERT_EQ(encode_poly_canonical(ntt_zero, out), MUROK_OK);
  EXPECT_EQ(out[0], 1);

  Poly p;
  p.coeffs[1] = 0x0A000000;
  ASSERT_EQ(encode_poly_canonical(p, out), MUROK_OK);
  // Coefficient 1 starts at 4 + 4 * 1 = 8, after the header and coefficient 0.
  EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 12), (Bytes{0x00, 0x00, 0x00, 0x0A}));

  for (std::uint8_t domain : {0, 1}) {
    ASSERT_EQ(encode_poly_canonical(sample_poly(domain), out), MUROK_OK);
    EXPECT_EQ(decode_poly_canonical(out), sample_poly(domain));
  }
}

TEST(PolyCanonicalEncoding, Refusals) {
  Bytes good(kPolyCanonicalSize, 0);
  EXPECT_EQ(error_of(decode_poly_canonical(Bytes(1027, 0))), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(error_of(decode_poly_canonical(Bytes(1029, 0))), MUROK_MP_ERR_INVALID_ARG);
  Bytes reserved = good;
  reserved[2] = 1;
  EXPECT_EQ(error_of(decode_poly_canonical(reserved)), MUROK_MP_ERR_DOMAIN);
  Bytes flag = good;
  flag[0] = 2;
  EXPECT_EQ(error_of(decode_poly_canonical(flag)), MUROK_MP_ERR_DOMAIN);
  Bytes coeff = good;
  // Coefficient 255 fills the last four bytes, 1,024 to 1,027, so the range check is shown to
  // reach the end.
  common::store_le32(coeff.data() + 4 + 4 * 255, 0x0A000000);
  EXPECT_TRUE(decode_poly_canonical(coeff));
  common::store_le32(coeff.data() + 4 + 4 * 255, 0x0A000001);
  EXPECT_EQ(error_of(decode_poly_canonical(coeff)), MUROK_MP_ERR_DOMAIN);

  // Encoders check before they write: a refused polynomial leaves the area as it was.
  Bytes area(kPolyCanonicalSize, 0xEE);
  Poly unreduced = sample_poly(0);
  // A coefficient far into the list would expose an encoder that checks while it writes, because
  // 200 good ones would already be in the area.
  unreduced.coeffs[200] = lattice::kQ;
  EXPECT_EQ(encode_poly_canonical(unreduced, area), MUROK_MP_ERR_DOMAIN);
  Poly bad_flag;
  bad_flag.domain = 2;
  EXPECT_EQ(encode_poly_canonical(bad_flag, area), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(area, Bytes(kPolyCanonicalSize, 0xEE));
  EXPECT_EQ(encode_poly_canonical(Poly{}, std::span(area).first(1027)), MUROK_MP_ERR_INVALID_ARG);
}

TEST(PolyCoefficientEncoding, RoundTripAndRefusals) {
  Bytes out(kPolyCoeffsSize);
  ASSERT_EQ(encode_poly_coeffs_le_u32(sample_poly(1), out), MUROK_OK);
  EXPECT_EQ(Bytes(out.begin() + 28, out.begin() + 32), (Bytes{0x00, 0x00, 0x00, 0x0A}));  // coefficient 7
  EXPECT_EQ(decode_poly_coeffs_le_u32(out, 1), sample_poly(1));
  EXPECT_EQ(encode_poly_coeffs_le_u32(Poly{}, std::span(out).first(1023)), MUROK_MP_ERR_INVALID_ARG);
  Poly unreduced;
  unreduced.coeffs[0] = lattice::kQ;
  EXPECT_EQ(encode_poly_coeffs_le_u32(unreduced, out), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(error_of(decode_poly_coeffs_le_u32(Bytes(1023, 0), 0)), MUROK_MP_ERR_INVALID_ARG);
  // Spoils only coefficient 0 of an otherwise valid encoding.
  common::store_le32(out.data(), 0x0A000001);
  EXPECT_EQ(error_of(decode_poly_coeffs_le_u32(out, 0)), MUROK_MP_ERR_DOMAIN);
}

// The Q28 form this codec shares with the proofs, pinned at the points hosts rely on.
TEST(PolyQ28Encoding, BitLayoutAndRange) {
  Bytes out(kPolyQ28Size);
  Poly p;
  p.coeffs[1] = 1;
  ASSERT_EQ(proofs::write_poly_q28(p, out), MUROK_OK);
  // Coefficient 1 begins at bit 28 of the stream, which is bit 4 of the fourth byte after the
  // header; a value of 1 there gives 0x10.
  EXPECT_EQ(out[7], 0x10);  // coefficient 1 starts in the top nibble of byte 7
  p = Poly{};
  p.coeffs[0] = 0x0A000000;
  ASSERT_EQ(proofs::write_poly_q28(p, out), MUROK_OK);
  EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 8), (Bytes{0x00, 0x00, 0x00, 0x0A}));
  EXPECT_EQ(proofs::read_poly_q28(out)->coeffs[0], 0x0A000000u);
  // The first value is q and the second is the largest that 28 bits can hold. Both leave the top
  // nibble of byte 7 at 0, so coefficient 1 stays valid.
  for (std::uint32_t bad : {0x0A000001u, 0x0FFFFFFFu}) {
    out[4] = std::uint8_t(bad);
    out[5] = std::uint8_t(bad >> 8);
    out[6] = std::uint8_t(bad >> 16);
    out[7] = std::uint8_t(bad >> 24);
    EXPECT_EQ(error_of(proofs::read_poly_q28(out)), MUROK_MP_ERR_DOMAIN) << bad;
  }
  // The header's published coefficient reader agrees with the packer.
  ASSERT_EQ(proofs::write_poly_q28(sample_poly(1), out), MUROK_OK);
  // The reader takes the bit stream alone, hence the step past the 4-byte header.
  for (std::size_t i = 0; i < lattice::kN; ++i) {
    ASSERT_EQ(murok_q28_coefficient(out.data() + 4, i), sample_poly(1).coeffs[i]) << i;
  }
}

}  // namespace
}  // namespace murok::codec
