/*
 * Checks the Q28 appenders and cursor in both directions. Real commitments and openings are
 * encoded, compared at known offsets, decoded again and then cut at every length. Single
 * polynomials and vectors are tested apart, because a lone polynomial may carry the NTT tag and a
 * vector member may not. The failure cases also pin down what is left behind: the bytes already
 * appended, or the cursor position after a refused read.
 */
#include "murokcore/proofs/native/range_q28_codec.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "murokcore/lattice/commitment_test_support.h"
#include "murokcore/lattice/openings.h"
#include "murokcore/lattice/test_support.h"

namespace murok::proofs::native {
namespace {

using lattice::kQ;
using lattice::testing::SplitMix64;
using lattice::testing::test_crs;
using common::testing::error_of;

lattice::MlweAmountCommitmentV5 real_commitment() {
  return lattice::mlwe_commit_amount_v5(test_crs(), lattice::kRoleOutput, 7, 1234).commitment;
}

// Opens a commitment to amount 0 with its own witness and error; the result is dereferenced
// unchecked, so building it has to succeed.
lattice::MlweZeroOpeningV5 real_zero_opening() {
  const lattice::CommittedAmount zero = lattice::mlwe_commit_amount_v5(test_crs(), lattice::kRolePublicBasis, 0, 0);
  return *lattice::mlwe_build_zero_opening_v5(test_crs(), zero.commitment.commitment, zero.opening.witness,
                                              zero.opening.error);
}

// Decoding every proper prefix of `bytes` gives -1.
template <typename Decode>
void expect_every_truncation_short(const common::Bytes& bytes, Decode decode) {
  // The fields before the cut are intact, so running out of bytes is the only possible failure and
  // -4 must not appear.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    RangeQ28Cursor cursor(common::ByteSpan(bytes).first(n));
    const auto r = decode(cursor);
    // Has to stop here on success, since error() may not be called on a result that holds a value.
    ASSERT_FALSE(r.has_value()) << n;
    ASSERT_EQ(r.error(), MUROK_MP_ERR_INVALID_ARG) << n;
  }
}

TEST(RangeQ28Codec, AmountCommitmentAndZeroOpeningRoundTrip) {
  const lattice::MlweAmountCommitmentV5 c = real_commitment();
  common::Bytes out = {0xEE};  // appenders write at the end of what is there
  ASSERT_EQ(append_mlwe_amount_commitment_q28_v8(out, c), MUROK_OK);
  ASSERT_EQ(out.size(), 1 + kAmountCommitmentQ28Size);
  // Offsets are shifted by the marker byte: role at 1, index at 2 to 5.
  EXPECT_EQ(out[1], lattice::kRoleOutput);
  EXPECT_EQ(common::load_le32(out.data() + 2), 7u);
  RangeQ28Cursor cursor(out, 1);
  EXPECT_EQ(decode_mlwe_amount_commitment_q28_v8(cursor), c);
  EXPECT_EQ(cursor.remaining(), 0u);
  // The marker is dropped so that the prefixes are cut from the record itself.
  expect_every_truncation_short(common::Bytes(out.begin() + 1, out.end()),
                                [](RangeQ28Cursor& k) { return decode_mlwe_amount_commitment_q28_v8(k); });

  const lattice::MlweZeroOpeningV5 o = real_zero_opening();
  common::Bytes opening;
  ASSERT_EQ(append_zero_opening_q28_v8(opening, o), MUROK_OK);
  ASSERT_EQ(opening.size(), kZeroOpeningQ28Size);
  // The 16 polynomials end at 16 * 900 = 14,400, and each u64 takes the next 8 bytes.
  EXPECT_EQ(common::load_le64(opening.data() + 14400), o.challenge_tag);
  EXPECT_EQ(common::load_le64(opening.data() + 14408), o.witness_linf);
  EXPECT_EQ(common::load_le64(opening.data() + 14416), o.error_linf);
  RangeQ28Cursor opening_cursor(opening);
  EXPECT_EQ(decode_zero_opening_q28_v8(opening_cursor), o);
  expect_every_truncation_short(opening, [](RangeQ28Cursor& k) { return decode_zero_opening_q28_v8(k); });

  EXPECT_EQ(mlwe_zero_opening_estimated_wire_bytes_v7(), 32840u);
}

TEST(RangeQ28Codec, PolynomialForms) {
  SplitMix64 rng(5);
  lattice::Poly ntt = rng.polyvec<1>()[0];
  ntt.domain = lattice::kNttDomain;
  common::Bytes form;
  ASSERT_EQ(append_poly_q28_v8(form, ntt), MUROK_OK);  // a single Poly may be in the NTT domain
  ASSERT_EQ(form.size(), kQ28PolySize);
  RangeQ28Cursor single(form);
  EXPECT_EQ(single.poly(), ntt);

  lattice::Poly bad_domain = ntt;
  bad_domain.domain = 2;
  lattice::Poly unreduced = ntt;
  unreduced.coeffs[200] = kQ;
  for (const lattice::Poly& p : {bad_domain, unreduced}) {
    common::Bytes out;
    EXPECT_EQ(append_poly_q28_v8(out, p), MUROK_MP_ERR_DOMAIN);
    EXPECT_TRUE(out.empty());
  }

  // Forms the reader refuses with -4, and then the cursor stands behind the 900 bytes.
  common::Bytes reserved = form;
  // Byte 0 is the domain and bytes 1 to 3 are reserved, so this breaks a reserved byte alone.
  reserved[2] = 1;
  common::Bytes domain2 = form;
  domain2[0] = 2;
  common::Bytes big = form;  // coefficient 0 = 0x0A000001 = q in the first 28 body bits
  // Coefficient 0 fills bytes 4 to 6 and the low half of byte 7. The high half belongs to
  // coefficient 1 and is kept, so only one coefficient is out of range.
  big[4] = 0x01, big[5] = 0x00, big[6] = 0x00, big[7] = (big[7] & 0xF0) | 0x0A;
  for (const common::Bytes& bytes : {reserved, domain2, big}) {
    common::Bytes padded = bytes;
    // The extra byte separates a cursor that stops after 900 bytes from one that runs to the end
    // of the buffer.
    padded.push_back(0x55);
    RangeQ28Cursor cursor(padded);
    EXPECT_EQ(error_of(cursor.poly()), MUROK_MP_ERR_DOMAIN);
    EXPECT_EQ(cursor.position(), kQ28PolySize);
  }
  // A short read leaves the position where it was.
  RangeQ28Cursor short_cursor(common::ByteSpan(form).first(899));
  EXPECT_EQ(error_of(short_cursor.poly()), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(short_cursor.position(), 0u);
  RangeQ28Cursor past_end(form, 5000);
  // Position 5000 lies beyond the 900 bytes, where remaining() gives 0 instead of a wrapped
  // difference.
  EXPECT_EQ(error_of(past_end.u32()), MUROK_MP_ERR_INVALID_ARG);
}

TEST(RangeQ28Codec, PolyVecsAreCoefficientDomainOnly) {
  SplitMix64 rng(6);
  lattice::PolyVec<5> v = rng.polyvec<5>();
  common::Bytes good;
  ASSERT_EQ(append_polyvec_q28_v8(good, v), MUROK_OK);
  ASSERT_EQ(good.size(), 5 * kQ28PolySize);
  common::Bytes pair;
  ASSERT_EQ(append_polyvec_q28_v8(pair, rng.polyvec<2>()), MUROK_OK);
  EXPECT_EQ(pair.size(), 1800u);

  lattice::PolyVec<5> ntt_member = v;
  ntt_member[3].domain = lattice::kNttDomain;
  common::Bytes out = {1, 2, 3};
  EXPECT_EQ(append_polyvec_q28_v8(out, ntt_member), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(out, (common::Bytes{1, 2, 3}));  // nothing of the PolyVec is appended

  // The same member read back: every form is read, then the domain is refused.
  common::Bytes bytes = good;
  // The domain byte of member 3 sits at 3 * 900 = 2,700. Its value 1 is legal for a single
  // polynomial, so only the check after all five forms refuses it.
  bytes[3 * kQ28PolySize] = lattice::kNttDomain;
  RangeQ28Cursor cursor(bytes);
  EXPECT_EQ(error_of(cursor.polyvec<5>()), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(cursor.position(), 5 * kQ28PolySize);

  // A commitment whose vector cannot be written leaves its role and index behind it.
  lattice::MlweAmountCommitmentV5 c = real_commitment();
  c.commitment[0].coeffs[0] = kQ;
  common::Bytes partial;
  EXPECT_EQ(append_mlwe_amount_commitment_q28_v8(partial, c), MUROK_MP_ERR_DOMAIN);
  // One byte of role and four of index come before the vector.
  EXPECT_EQ(partial.size(), 5u);
  lattice::MlweZeroOpeningV5 o = real_zero_opening();
  o.mask_commitment[4].domain = lattice::kNttDomain;
  common::Bytes partial_opening;
  EXPECT_EQ(append_zero_opening_q28_v8(partial_opening, o), MUROK_MP_ERR_DOMAIN);
  // The two earlier vectors, 11 * 900 = 9,900 bytes, remain. The bad member is the last of the
  // third vector, yet none of that vector's forms is written, because the whole vector is checked
  // first.
  EXPECT_EQ(partial_opening.size(), (6 + 5) * kQ28PolySize);
}

}  // namespace
}  // namespace murok::proofs::native
