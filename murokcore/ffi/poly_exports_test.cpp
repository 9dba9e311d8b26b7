// The polynomial exports through their C records: canonical bytes both ways, the reduction check
// and the rank-2 LWE relation check.
#include <gtest/gtest.h>

#include <random>

#include "murokcore/include/murokcore.h"
#include "murokcore/lattice/core.h"
#include "murokcore/lattice/test_support.h"

namespace murok::ffi {
namespace {

using common::Bytes;
using lattice::kQ;

// Drives the polynomial exports with C records built from the library's own polynomials, and
// checks exact codes and bytes. Refusal tests fill the output with a known pattern first and
// compare it afterwards, so a partial write before an error is caught. The LWE tests build a true
// relation by a slower, separate multiplication, then alter one element of a copy at a time.
// Generators have fixed seeds, which makes each run use the same polynomials.
MurokPoly record_of(const lattice::Poly& p) {
  MurokPoly r{};
  std::copy(p.coeffs.begin(), p.coeffs.end(), r.coeffs);
  r.form = p.domain;
  return r;
}

MurokPoly random_record(std::mt19937_64& rng) { return record_of(lattice::testing::random_poly(rng)); }

// Compares the form and each coefficient, so a round trip that lost the domain would fail even
// with equal coefficients.
bool same(const MurokPoly& a, const MurokPoly& b) {
  return a.form == b.form && std::equal(std::begin(a.coeffs), std::end(a.coeffs), std::begin(b.coeffs));
}

// A recognisable filling for output records. Form 7 is not one the decoder accepts, so a
// successful decode can't leave a record that looks like this.
MurokPoly sentinel_record() {
  MurokPoly r;
  std::fill(std::begin(r.coeffs), std::end(r.coeffs), 0x5555);
  r.form = 7;
  return r;
}

TEST(PolyExports, CanonicalBytesRoundTrip) {
  std::mt19937_64 rng(3);
  MurokPoly poly = random_record(rng);
  // The largest reduced value, 0x0A000000, together with form 1 makes the encoded start
  // predictable: four little-endian bytes of form, 1 0 0 0, then the coefficient as 00 00 00 0A.
  poly.coeffs[0] = kQ - 1;
  poly.form = 1;
  Bytes bytes(MUROK_POLY_CANONICAL_BYTES);
  ASSERT_EQ(murok_poly_to_canonical_bytes(&poly, bytes.data(), bytes.size()), MUROK_OK);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), (Bytes{1, 0, 0, 0, 0x00, 0x00, 0x00, 0x0A}));
  MurokPoly back = sentinel_record();
  ASSERT_EQ(murok_poly_from_canonical_bytes(bytes.data(), bytes.size(), &back), MUROK_OK);
  EXPECT_TRUE(same(back, poly));
}

TEST(PolyExports, FromCanonicalBytesRefusals) {
  // One byte longer than the encoding, so the row with length 1029 still describes memory that
  // exists.
  Bytes valid(MUROK_POLY_CANONICAL_BYTES + 1, 0);
  Bytes flagged = valid;
  // Sets a bit in the third byte of the four-byte form field. The decoder must look at the whole
  // field, not just its first byte.
  flagged[2] = 1;
  Bytes unreduced = valid;
  // Coefficient 9 starts at 4 + 4 * 9 = 40, after the form field. The value stored equals the
  // modulus, the smallest one that is not reduced.
  common::store_le32(unreduced.data() + 4 + 4 * 9, 0x0A000001);
  Bytes bad_form = valid;
  bad_form[0] = 2;
  MurokPoly out = sentinel_record();
  const struct {
    const std::uint8_t* bytes;
    std::uint64_t len;
    MurokPoly* out;
    std::int32_t code;
  } cases[] = {
      {valid.data(), 1029, &out, -5},     {valid.data(), 1027, &out, -1},   {valid.data(), 0, &out, -1},
      {nullptr, 1028, &out, -1},          {nullptr, 0, &out, -1},           {valid.data(), 1028, nullptr, -1},
      {flagged.data(), 1028, &out, -4},   {unreduced.data(), 1028, &out, -4}, {bad_form.data(), 1028, &out, -4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(murok_poly_from_canonical_bytes(c.bytes, c.len, c.out), c.code) << c.len;
    // The record must still hold the pattern after each refusal, including those found only while
    // decoding the coefficients.
    EXPECT_TRUE(same(out, sentinel_record()));
  }
  // The largest reduced coefficient is accepted.
  common::store_le32(unreduced.data() + 4 + 4 * 9, 0x0A000000);
  ASSERT_EQ(murok_poly_from_canonical_bytes(unreduced.data(), 1028, &out), MUROK_OK);
  EXPECT_EQ(out.coeffs[9], kQ - 1);
}

TEST(PolyExports, ToCanonicalBytesRefusalsLeaveTheAreaUntouched) {
  std::mt19937_64 rng(4);
  const MurokPoly valid = random_record(rng);
  MurokPoly bad_form = valid;
  bad_form.form = 2;
  MurokPoly unreduced = valid;
  // The bad value sits in the last coefficient, so an encoder that wrote while it checked would
  // already have changed the area.
  unreduced.coeffs[255] = kQ;
  Bytes area(MUROK_POLY_CANONICAL_BYTES + 1, 0xEE);
  const struct {
    const MurokPoly* poly;
    std::uint8_t* out;
    std::uint64_t len;
    std::int32_t code;
  } cases[] = {
      {&valid, area.data(), 1029, -5}, {&valid, area.data(), 1027, -1}, {&valid, area.data(), 0, -1},
      {&valid, nullptr, 1028, -1},     {nullptr, area.data(), 1028, -1}, {&bad_form, area.data(), 1028, -4},
      {&unreduced, area.data(), 1028, -4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(murok_poly_to_canonical_bytes(c.poly, c.out, c.len), c.code) << c.len;
    // Compares the spare byte past the encoding too, so a write beyond the end would show.
    EXPECT_EQ(area, Bytes(MUROK_POLY_CANONICAL_BYTES + 1, 0xEE));
  }
}

TEST(PolyExports, ReductionCheck) {
  std::mt19937_64 rng(5);
  MurokPoly poly = random_record(rng);
  poly.coeffs[17] = kQ - 1;
  EXPECT_EQ(murok_lattice_poly_mod_reduced_check(&poly), MUROK_OK);
  poly.form = 1;
  EXPECT_EQ(murok_lattice_poly_mod_reduced_check(&poly), MUROK_MP_ERR_DOMAIN);  // reduced, but NTT form
  poly.form = 0;
  poly.coeffs[17] = kQ;
  EXPECT_EQ(murok_lattice_poly_mod_reduced_check(&poly), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(murok_lattice_poly_mod_reduced_check(nullptr), MUROK_MP_ERR_INVALID_ARG);
}

// b = A*s + e built by the schoolbook product, independent of the NTT the export uses.
struct Relation {
  // The matrix lies row by row: the entry in row i and column j is a[2 * i + j], the order in
  // which the export reads it.
  MurokPoly b[2], a[4], s[2], e[2];

  // Starts each sum as the error polynomial and adds the products to it, so b[1] = e[1] + a[2] *
  // s[0] + a[3] * s[1]. The inputs are copied into records as they are drawn, and b only once its
  // sum is complete.
  explicit Relation(std::mt19937_64& rng) {
    lattice::PolyVec<2> sum;
    for (std::size_t i = 0; i < 2; ++i) {
      const lattice::Poly ei = lattice::testing::random_poly(rng);
      e[i] = record_of(ei);
      sum[i] = ei;
    }
    lattice::Poly si[2] = {lattice::testing::random_poly(rng), lattice::testing::random_poly(rng)};
    for (std::size_t j = 0; j < 2; ++j) s[j] = record_of(si[j]);
    for (std::size_t i = 0; i < 2; ++i) {
      for (std::size_t j = 0; j < 2; ++j) {
        const lattice::Poly aij = lattice::testing::random_poly(rng);
        a[2 * i + j] = record_of(aij);
        lattice::poly_add_assign(sum[i], lattice::schoolbook_mul(aij, si[j]));
      }
    }
    for (std::size_t i = 0; i < 2; ++i) b[i] = record_of(sum[i]);
  }
  std::int32_t check() const { return murok_lattice_verify_lwe_relation(b, a, s, e); }
};

TEST(PolyExports, LweRelationHoldsAndEachAlterationIsCaught) {
  std::mt19937_64 rng(6);
  Relation r(rng);
  EXPECT_EQ(r.check(), MUROK_OK);

  Relation changed_e = r;
  // The remainder keeps the changed coefficient reduced. Without it, a value of kQ - 1 would
  // become kQ and fail as a domain error before the relation was tested.
  changed_e.e[1].coeffs[255] = (changed_e.e[1].coeffs[255] + 1) % kQ;
  EXPECT_EQ(changed_e.check(), MUROK_MP_ERR_INVALID_PROOF);
  Relation changed_a = r;
  // Entry 2 is row 1, column 0, so this change affects only the second equation. A check that
  // stopped after the first row would miss it.
  changed_a.a[2].coeffs[0] = (changed_a.a[2].coeffs[0] + 1) % kQ;
  EXPECT_EQ(changed_a.check(), MUROK_MP_ERR_INVALID_PROOF);

  Relation b_in_ntt_form = r;
  // Only the label changes and the coefficients stay reduced, so the refusal must come from the
  // form check, with the domain code and not the invalid-proof one.
  b_in_ntt_form.b[0].form = 1;
  EXPECT_EQ(b_in_ntt_form.check(), MUROK_MP_ERR_DOMAIN);
  Relation unreduced_s = r;
  unreduced_s.s[1].coeffs[3] = kQ;
  EXPECT_EQ(unreduced_s.check(), MUROK_MP_ERR_DOMAIN);

  // A zero: b = e whatever s is.
  Relation zero_a = r;
  for (MurokPoly& entry : zero_a.a) entry = record_of(lattice::Poly{});
  // With a zero matrix the products vanish, so copying e into b makes the relation true again
  // while s stays random.
  std::copy(std::begin(r.e), std::end(r.e), zero_a.b);
  EXPECT_EQ(zero_a.check(), MUROK_OK);

  // Each pointer is null in turn while the other three are valid, so dropping any one of the four
  // checks would be noticed.
  EXPECT_EQ(murok_lattice_verify_lwe_relation(nullptr, r.a, r.s, r.e), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(murok_lattice_verify_lwe_relation(r.b, nullptr, r.s, r.e), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(murok_lattice_verify_lwe_relation(r.b, r.a, nullptr, r.e), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(murok_lattice_verify_lwe_relation(r.b, r.a, r.s, nullptr), MUROK_MP_ERR_INVALID_ARG);
}

}  // namespace
}  // namespace murok::ffi
