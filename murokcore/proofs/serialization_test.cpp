/*
 * Checks the packed forms against hand-worked byte strings, then by round trips, then with inputs
 * that must be refused. Malformed inputs are built with the general packer, which has no upper
 * limit at q, because the polynomial writers would reject such coefficients. Refusal cases keep
 * the rest of the input valid where they can, so the expected error code points to a single cause.
 * Random inputs use fixed seeds, which makes a failure repeatable.
 */
#include "murokcore/proofs/serialization.h"

#include <gtest/gtest.h>

#include "murokcore/lattice/test_support.h"

namespace murok::proofs {
namespace {

using lattice::kQ;
using lattice::kQMinus1;
using lattice::Poly;

// Seven bytes hold one coefficient pair. The input must have at least that many, so the caller
// asserts the body size first.
common::Bytes first_seven(const common::Bytes& b) { return {b.begin(), b.begin() + 7}; }

// A body whose coefficient `index` is `value` (packed without the range check), the rest zero.
common::Bytes body_with(std::size_t index, std::uint64_t value) {
  std::vector<std::uint64_t> coeffs(lattice::kN, 0);
  coeffs[index] = value;
  return pack_values(coeffs, 28);
}

common::Bytes form_with(std::size_t index, std::uint64_t value) {
  // The four zero bytes are a valid header for the coefficient domain, so a refusal of this form
  // can come only from the coefficient.
  common::Bytes form(4, 0);
  const common::Bytes body = body_with(index, value);
  form.insert(form.end(), body.begin(), body.end());
  return form;
}

TEST(Q28Body, WorkedExamples) {
  struct Case {
    std::uint64_t c0, c1;
    common::Bytes want;
  };
  // Byte 3 is shared: its low nibble is the top of c0 and its high nibble the bottom of c1. In the
  // third case 0x1234567 ends in 1 and 0x89abcde starts from e, giving 0xe1. The second case puts
  // q - 1, the largest accepted value, in both halves.
  const Case cases[] = {
      {1, 2, {0x01, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00}},
      {167772160, 167772160, {0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0xa0}},
      {0x1234567, 0x89abcde, {0x67, 0x45, 0x23, 0xe1, 0xcd, 0xab, 0x89}},
  };
  for (const auto& c : cases) {
    Poly p;
    p.coeffs[0] = c.c0;
    p.coeffs[1] = c.c1;
    const auto body = pack_poly_mod_q_28(p);
    ASSERT_TRUE(body.has_value());
    ASSERT_EQ(body->size(), kQ28BodySize);
    EXPECT_EQ(first_seven(*body), c.want) << c.c0;
    // Comparing whole polynomials also checks that the other 254 coefficients come back as zero.
    EXPECT_EQ(unpack_poly_mod_q_28(*body), p);
  }
  EXPECT_EQ(pack_poly_mod_q_28(Poly{}), common::Bytes(896, 0));
}

TEST(Q28Body, RoundTripAndRefusals) {
  std::mt19937_64 rng(31);
  const Poly p = lattice::testing::random_poly(rng);
  const common::Bytes body = *pack_poly_mod_q_28(p);
  EXPECT_EQ(unpack_poly_mod_q_28(body), p);
  // The polynomial body is the general packer's output at width 28, bit for bit.
  EXPECT_EQ(body, pack_values(p.coeffs, 28));
  // Unpacking the body with the general reader ties both directions of the two routes together.
  EXPECT_EQ(unpack_values(body, lattice::kN, 28), std::vector<std::uint64_t>(p.coeffs.begin(), p.coeffs.end()));

  // Only the domain differs from the accepted polynomial, so the refusal cannot come from a
  // coefficient.
  Poly ntt_form = p;
  ntt_form.domain = lattice::kNttDomain;
  Poly unreduced = p;
  unreduced.coeffs[200] = kQ;
  EXPECT_EQ(pack_poly_mod_q_28(ntt_form), std::unexpected(MUROK_MP_ERR_DOMAIN));
  EXPECT_EQ(pack_poly_mod_q_28(unreduced), std::unexpected(MUROK_MP_ERR_DOMAIN));

  common::Bytes first_is_q(896, 0);
  first_is_q[0] = 0x01, first_is_q[3] = 0x0a;  // 0x0A000001 = q
  struct Case {
    common::Bytes input;
    MurokErrorCode want;
  };
  // The wrong-length inputs are all zero, which would be valid coefficients, so length is the only
  // reason to refuse them. 0x0FFFFFFF is the largest value 28 bits can hold, placed in the last
  // coefficient.
  const Case cases[] = {
      {common::Bytes(895, 0), MUROK_MP_ERR_INVALID_ARG},
      {common::Bytes(897, 0), MUROK_MP_ERR_INVALID_ARG},
      {first_is_q, MUROK_MP_ERR_DOMAIN},
      {body_with(1, kQ), MUROK_MP_ERR_DOMAIN},  // the high half of a seven-byte pair
      {body_with(255, 0x0FFFFFFF), MUROK_MP_ERR_DOMAIN},
  };
  for (const auto& c : cases) EXPECT_EQ(unpack_poly_mod_q_28(c.input), std::unexpected(c.want)) << c.input.size();
  for (std::size_t index : {0, 1, 254, 255}) {  // q - 1 is accepted in either half of a pair
    Poly want;
    want.coeffs[index] = kQMinus1;
    EXPECT_EQ(unpack_poly_mod_q_28(body_with(index, kQMinus1)), want) << index;
    EXPECT_EQ(read_poly_q28(form_with(index, kQMinus1)), want) << index;
  }
}

TEST(BitPacker, WidthsTruncationAndPadding) {
  // Values wider than the width lose their high bits, and nothing spills into the next value.
  struct PackCase {
    std::vector<std::uint64_t> values;
    unsigned width;
    common::Bytes want;
  };
  // In the first case bit 28 is dropped from both values, leaving 0 and 5, and 5 shifted by 28
  // puts 0x50 in byte 3. In the last case the first value fills 63 bits, so the top bit of byte 7
  // already belongs to the second value and stays 0, giving 0x7F.
  const PackCase packs[] = {
      {{1u << 28, (1u << 28) + 5}, 28, {0x00, 0x00, 0x00, 0x50, 0x00, 0x00, 0x00}},
      {{0x1F, 0x00}, 4, {0x0F}},
      {{1, 25, 0}, 5, {0x21, 0x03}},
      {{~0ULL}, 64, common::Bytes(8, 0xFF)},
      {{~0ULL, 0}, 63, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : packs) EXPECT_EQ(pack_values(c.values, c.width), c.want) << c.width;
  EXPECT_TRUE(pack_values({}, 28).empty());
  // Zero values need zero bytes, so empty input with count 0 is a success with an empty result.
  EXPECT_EQ(unpack_values({}, 0, 28), std::vector<std::uint64_t>{});

  struct Case {
    common::Bytes input;
    std::size_t count;
    unsigned width;
    Expected<std::vector<std::uint64_t>> want;
  };
  // 0x1F has bit 4 set beyond its single 4-bit value, which is a value error, while a surplus zero
  // byte is a length error. The bytes 21 03 read as 0x321: the low five bits are 1, the next five
  // 25, the rest 0.
  const Case cases[] = {
      {{0x0F}, 1, 4, std::vector<std::uint64_t>{15}},
      {{0x1F}, 1, 4, std::unexpected(MUROK_MP_ERR_DOMAIN)},
      {{0x0F, 0x00}, 1, 4, std::unexpected(MUROK_MP_ERR_INVALID_ARG)},
      {{0x21, 0x03}, 3, 5, std::vector<std::uint64_t>{1, 25, 0}},
      {{}, 1, 1, std::unexpected(MUROK_MP_ERR_INVALID_ARG)},
      {{0xFF}, ~std::size_t{0}, 64, std::unexpected(MUROK_MP_ERR_INVALID_ARG)},  // no huge allocation
  };
  for (const auto& c : cases) EXPECT_EQ(unpack_values(c.input, c.count, c.width), c.want) << c.width;

  // Every width from 1 to 64 round-trips values at its limit.
  for (unsigned width = 1; width <= 64; ++width) {
    // Width 64 is separate because shifting by 64 is undefined.
    const std::uint64_t max = width == 64 ? ~0ULL : (1ULL << width) - 1;
    // Placing the maximum next to 0 reveals bits that spill over. The value 1 fits every width,
    // including width 1, where max / 3 is 0.
    const std::vector<std::uint64_t> v = {max, 0, max / 3, 1, max};
    const common::Bytes packed = pack_values(v, width);
    EXPECT_EQ(packed.size(), (v.size() * width + 7) / 8);
    EXPECT_EQ(unpack_values(packed, v.size(), width), v) << width;
  }
}

TEST(Q28Form, WritesAndReadsEitherDomain) {
  std::mt19937_64 rng(32);
  for (std::uint8_t domain : {lattice::kCoeffDomain, lattice::kNttDomain}) {
    const Poly p = lattice::testing::random_poly(rng, domain);
    common::Bytes form;
    ASSERT_EQ(append_poly_q28(p, form), MUROK_OK);
    ASSERT_EQ(form.size(), kQ28PolySize);
    EXPECT_EQ(form[0], domain);
    EXPECT_EQ(form[1] | form[2] | form[3], 0);
    Poly coeff_view = p;
    // pack_poly_mod_q_28 refuses the NTT domain, so the domain is reset on a copy. The comparison
    // then shows that the body bytes do not depend on the domain.
    coeff_view.domain = lattice::kCoeffDomain;
    EXPECT_EQ(common::Bytes(form.begin() + 4, form.end()), *pack_poly_mod_q_28(coeff_view));
    EXPECT_EQ(read_poly_q28(form), p);
  }
  common::Bytes zero_form;
  ASSERT_EQ(append_poly_q28(Poly{}, zero_form), MUROK_OK);
  EXPECT_EQ(zero_form, common::Bytes(900, 0));
}

TEST(Q28Form, Refusals) {
  std::mt19937_64 rng(33);
  const Poly p = lattice::testing::random_poly(rng);
  common::Bytes valid;
  ASSERT_EQ(append_poly_q28(p, valid), MUROK_OK);
  // Each call starts from a fresh copy of the valid form, so a case differs from it by one byte at
  // most.
  auto edited = [&](std::size_t index, std::uint8_t value) {
    common::Bytes b = valid;
    b[index] = value;
    return b;
  };
  common::Bytes coeff_q = valid;
  // Sets coefficient 0 to 0x0A000001, which is q. Its top nibble is the low half of byte 7; the
  // high half belongs to coefficient 1 and is kept.
  coeff_q[4] = 0x01, coeff_q[5] = 0, coeff_q[6] = 0, coeff_q[7] = (coeff_q[7] & 0xF0) | 0x0a;
  struct Case {
    const char* name;
    common::Bytes input;
    MurokErrorCode want;
  };
  const Case cases[] = {
      {"899 bytes", common::Bytes(899, 0), MUROK_MP_ERR_INVALID_ARG},
      {"901 bytes", common::Bytes(901, 0), MUROK_MP_ERR_INVALID_ARG},
      {"reserved byte 2 set", edited(2, 1), MUROK_MP_ERR_DOMAIN},
      {"domain 2", edited(0, 2), MUROK_MP_ERR_DOMAIN},
      {"coefficient q", coeff_q, MUROK_MP_ERR_DOMAIN},
      {"coefficient 1 = q", form_with(1, kQ), MUROK_MP_ERR_DOMAIN},
      {"coefficient 255 = 2^28 - 1", form_with(255, 0x0FFFFFFF), MUROK_MP_ERR_DOMAIN},
  };
  for (const auto& c : cases) EXPECT_EQ(read_poly_q28(c.input), std::unexpected(c.want)) << c.name;

  Poly bad_domain = p, unreduced = p;
  bad_domain.domain = 2;
  // The fault sits in the last coefficient, so an encoder that checked while writing would already
  // have changed out.
  unreduced.coeffs[255] = kQ;
  std::array<std::uint8_t, 900> out{};
  std::array<std::uint8_t, 899> short_out{};
  EXPECT_EQ(write_poly_q28(p, short_out), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(write_poly_q28(bad_domain, out), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(write_poly_q28(unreduced, out), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(out, (std::array<std::uint8_t, 900>{}));  // untouched on failure
  // Starting with one byte in the list shows that a refused append neither adds to the existing
  // content nor clears it.
  common::Bytes list = {7};
  EXPECT_EQ(append_poly_q28(unreduced, list), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(list, common::Bytes{7});
}

// Whatever the reader accepts, the writer reproduces byte for byte: the form has one encoding per
// polynomial, so accepted proofs cannot be re-encoded into other bytes.
TEST(Q28Form, AcceptedInputsReencodeIdentically) {
  std::mt19937_64 rng(34);
  std::uniform_int_distribution<int> byte(0, 255), small(0, 2);
  std::size_t accepted = 0;
  for (int n = 0; n < 300; ++n) {
    common::Bytes input(kQ28PolySize);
    for (auto& b : input) b = static_cast<std::uint8_t>(byte(rng));
    // Draws 0, 1 or 2, so about a third of the inputs carry a domain that must be refused.
    input[0] = static_cast<std::uint8_t>(small(rng));
    // Each reserved byte is non-zero one time in three, so all three are zero in 8 of 27 inputs on
    // average.
    for (std::size_t i = 1; i < 4; ++i) input[i] = small(rng) == 0 ? 1 : 0;
    if (n % 2 == 0) {  // every coefficient below q (top bits cleared); odd rounds stay fully random
      for (std::size_t t = 0; t < 128; ++t) {
        // Bit 27 of the first coefficient is bit 3 of byte 3, and bit 27 of the second is bit 7 of
        // byte 6. With both cleared a coefficient is at most 2^27 - 1 = 134217727, below q =
        // 167772161.
        input[4 + 7 * t + 3] &= 0xF7;
        input[4 + 7 * t + 6] &= 0x7F;
      }
    }
    const Expected<Poly> p = read_poly_q28(input);
    if (!p) {
      // The length is correct in every round, so a length error here would be wrong.
      EXPECT_EQ(p.error(), MUROK_MP_ERR_DOMAIN);
      continue;
    }
    ++accepted;
    common::Bytes again;
    ASSERT_EQ(append_poly_q28(*p, again), MUROK_OK);
    EXPECT_EQ(again, input);
  }
  // Without this the loop could pass with every input refused. Acceptances come in practice from
  // the even rounds, since 256 random 28-bit values are almost never all below q.
  EXPECT_GT(accepted, 0u);
}

TEST(Envelope, LayoutAndRefusals) {
  NativeTransferProofEnvelopeV1 e;
  // Four different bytes make the little-endian order visible: 01 comes first at offset 1 and 04
  // last at offset 4.
  e.header_word = 0x04030201;
  // Each digest has its own fill byte, so a digest written to the wrong slot shows. Offsets 165
  // and 196 are the first and last bytes of digest 5.
  for (std::size_t i = 0; i < 6; ++i) e.digests[i].fill(static_cast<std::uint8_t>(0x10 + i));
  const auto wire = e.encode();
  EXPECT_EQ(wire[0], 1);
  EXPECT_EQ(wire[1], 0x01);
  EXPECT_EQ(wire[4], 0x04);
  EXPECT_EQ(wire[5], 0x10);
  EXPECT_EQ(wire[165], 0x15);
  EXPECT_EQ(wire[196], 0x15);
  EXPECT_EQ(NativeTransferProofEnvelopeV1::decode(wire), e);

  common::Bytes v2(wire.begin(), wire.end());
  v2[0] = 2;
  // Filling with 1 gives a valid version byte, so only the length can cause the refusal.
  EXPECT_EQ(NativeTransferProofEnvelopeV1::decode(common::Bytes(196, 1)), std::unexpected(MUROK_MP_ERR_INVALID_ARG));
  EXPECT_EQ(NativeTransferProofEnvelopeV1::decode(common::Bytes(198, 1)), std::unexpected(MUROK_MP_ERR_INVALID_ARG));
  EXPECT_EQ(NativeTransferProofEnvelopeV1::decode(v2), std::unexpected(MUROK_MP_ERR_DOMAIN));
}

}  // namespace
}  // namespace murok::proofs
