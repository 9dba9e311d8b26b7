/*
 * Checks the readers and writers of encoded polynomials, polynomial vectors, commitments and ring
 * sets, mostly on messages built by hand field by field. The helpers nest as the messages do: q28
 * turns a Poly into packed bytes, packed_poly adds a domain, and vector_of gathers such
 * polynomials into a vector, which a commitment holds in field 1 and a ring set holds once per
 * member. Refusals are tested by error code, because broken wire data, a wrong payload length and
 * a bad value give different ones. The writers are held to recorded vectors or to the same
 * hand-built messages.
 */
#include "murokcore/codec/poly_messages.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "murokcore/codec/poly_encoding.h"
#include "murokcore/proofs/serialization.h"
#include "murokcore/proto_wire/message_builder.h"
#include "primitives/digest.h"
#include "primitives/test_vectors.h"

namespace murok::codec {
namespace {

using common::Bytes;
using lattice::Poly;
using proto_wire::MessageBuilder;
using common::testing::error_of;

// Sets the first and the last coefficient, so that a codec losing or shifting either end fails the
// comparison.
Poly poly_with(std::uint64_t first, std::uint8_t form) {
  Poly p;
  p.coeffs[0] = first;
  p.coeffs[255] = 12345;
  p.domain = form;
  return p;
}

// The packed bytes carry the form flag as well as the coefficients, so the reader can compare it
// with the message's domain. The EXPECT reports a failed write here rather than as a puzzling
// mismatch later.
Bytes q28(const Poly& p) {
  Bytes out(kPolyQ28Size);
  EXPECT_EQ(proofs::write_poly_q28(p, out), MUROK_OK);
  return out;
}

// Unlike the packed bytes, these hold coefficients alone, four little-endian bytes each, so only
// the message's domain field can tell the form.
Bytes raw(const Poly& p) {
  Bytes out(kPolyCoeffsSize);
  EXPECT_EQ(encode_poly_coeffs_le_u32(p, out), MUROK_OK);
  return out;
}

// The domain is passed separately from p.domain so that a test can make them disagree. Matching
// pairs are domain 1 with form flag 0 and domain 2 with form flag 1.
Bytes packed_poly(std::uint64_t domain, const Poly& p) { return MessageBuilder().varint(1, domain).bytes(3, q28(p)); }

// An empty string in the list still becomes an entry, one of length zero, which is not the same as
// an empty vector.
Bytes vector_of(std::initializer_list<Bytes> polys) {
  MessageBuilder b;
  for (const Bytes& p : polys) b.bytes(1, p);
  return b;
}

TEST(EncodedPolyReader, Table) {
  const Poly coeff = poly_with(lattice::kQMinus1, lattice::kCoeffDomain);
  const Poly ntt = poly_with(7, lattice::kNttDomain);
  Bytes unreduced_raw = raw(coeff);
  // Puts q itself into coefficient 0, the smallest value that is not reduced.
  common::store_le32(unreduced_raw.data(), std::uint32_t(lattice::kQ));
  Bytes unreduced_q28 = q28(coeff);
  // Coefficient 0 starts as q - 1 = 0xA000000 and its low byte sits at offset 4, after a four-byte
  // head, so writing 1 there raises it to exactly q.
  unreduced_q28[4] = 0x01;  // coefficient 0 becomes 0xA000001
  Bytes reserved_q28 = q28(coeff);
  // Byte 3 belongs to the head before the coefficients; the reader wants it zero even when all
  // coefficients are valid.
  reserved_q28[3] = 1;

  // The bad lengths sit just below the accepted ones: 1020 bytes are 255 raw coefficients where
  // 256 need 1024, and 899 is one short of the packed 900. In the last row 0x1A opens field 3 as
  // bytes and 0x84 0x07 announces 4 + 7 * 128 = 900 bytes, none of which follow.
  const struct {
    const char* name;
    Bytes message;
    // Set for rows that must decode; the code column is compared only in rows without a
    // polynomial.
    std::optional<Poly> poly;
    MurokErrorCode code;
  } cases[] = {
      {"packed coefficient form", packed_poly(1, coeff), coeff, MUROK_OK},
      {"packed NTT form", packed_poly(2, ntt), ntt, MUROK_OK},
      {"raw NTT form", MessageBuilder().varint(1, 2).bytes(2, raw(coeff)), poly_with(lattice::kQMinus1, 1), MUROK_OK},
      {"domain 2^32 + 1 reads as 1", MessageBuilder().varint(1, (std::uint64_t(1) << 32) + 1).bytes(3, q28(coeff)),
       coeff, MUROK_OK},
      {"last domain wins", MessageBuilder().varint(1, 3).varint(1, 1).bytes(3, q28(coeff)), coeff, MUROK_OK},
      {"empty", {}, {}, MUROK_MP_ERR_DOMAIN},
      {"domain 2 with form flag 0", packed_poly(2, coeff), {}, MUROK_MP_ERR_DOMAIN},
      {"domain 1 with form flag 1", packed_poly(1, ntt), {}, MUROK_MP_ERR_DOMAIN},
      {"both encodings", MessageBuilder().varint(1, 1).bytes(2, raw(coeff)).bytes(3, q28(coeff)), {}, MUROK_MP_ERR_DOMAIN},
      {"neither encoding", MessageBuilder().varint(1, 1), {}, MUROK_MP_ERR_DOMAIN},
      {"no domain", MessageBuilder().bytes(3, q28(coeff)), {}, MUROK_MP_ERR_DOMAIN},
      {"domain 3", packed_poly(3, coeff), {}, MUROK_MP_ERR_DOMAIN},
      {"domain 0", packed_poly(0, coeff), {}, MUROK_MP_ERR_DOMAIN},
      {"raw of 1020 bytes", MessageBuilder().varint(1, 1).bytes(2, Bytes(1020, 0)), {}, MUROK_MP_ERR_INVALID_ARG},
      {"packed of 899 bytes", MessageBuilder().varint(1, 1).bytes(3, Bytes(899, 0)), {}, MUROK_MP_ERR_INVALID_ARG},
      {"raw coefficient q", MessageBuilder().varint(1, 1).bytes(2, unreduced_raw), {}, MUROK_MP_ERR_DOMAIN},
      {"packed coefficient q", MessageBuilder().varint(1, 1).bytes(3, unreduced_q28), {}, MUROK_MP_ERR_DOMAIN},
      {"packed reserved byte", MessageBuilder().varint(1, 1).bytes(3, reserved_q28), {}, MUROK_MP_ERR_DOMAIN},
      {"domain as bytes is skipped", MessageBuilder().bytes(1, Bytes{1}).bytes(3, q28(coeff)), {}, MUROK_MP_ERR_DOMAIN},
      {"field number 0", MessageBuilder().raw(Bytes{0x00, 0x01}), {}, MUROK_MP_ERR_DECODE_FAILED},
      {"length past the end", MessageBuilder().varint(1, 1).raw(Bytes{0x1A, 0x84, 0x07}), {}, MUROK_MP_ERR_DECODE_FAILED},
  };
  for (const auto& c : cases) {
    auto got = decode_encoded_poly_to_core(c.message);
    if (c.poly) {
      // An ASSERT because got is dereferenced next. It leaves the test function, so the rows after
      // a failing one do not run.
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.poly) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.code) << c.name;
    }
  }
}

TEST(EncodedPolyVecReader, CountsAndPairs) {
  const Poly a = poly_with(1, 0);
  const Poly b = poly_with(2, 0);
  const Bytes two = vector_of({packed_poly(1, a), packed_poly(1, b)});
  auto pair = decode_encoded_polyvec2_to_core(two);
  ASSERT_TRUE(pair);
  EXPECT_EQ((*pair)[0], a);
  EXPECT_EQ((*pair)[1], b);
  // An Expected equals a plain value only when it holds one, so this also shows that validation
  // succeeded. The value is the number of polynomials.
  EXPECT_EQ(validate_encoded_polyvec_message(two), 2u);

  const Bytes three = vector_of({packed_poly(1, a), packed_poly(1, b), packed_poly(1, a)});
  EXPECT_EQ(validate_encoded_polyvec_message(three), 3u);
  // The validator accepts any of the lengths tried here, while the pair decoder refuses three, one
  // and zero polynomials.
  EXPECT_EQ(error_of(decode_encoded_polyvec2_to_core(three)), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(error_of(decode_encoded_polyvec2_to_core(vector_of({packed_poly(1, a)}))), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(error_of(decode_encoded_polyvec2_to_core({})), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(validate_encoded_polyvec_message({}), 0u);
  // One entry of length zero is a polynomial without a domain, so it is refused, whereas no
  // entries at all count as 0.
  EXPECT_EQ(error_of(validate_encoded_polyvec_message(vector_of({Bytes{}}))), MUROK_MP_ERR_DOMAIN);
  // A bad polynomial's own code passes through.
  EXPECT_EQ(
      error_of(validate_encoded_polyvec_message(vector_of({MessageBuilder().varint(1, 1).bytes(3, Bytes(899, 0))}))),
      MUROK_MP_ERR_INVALID_ARG);
}

TEST(CommitmentReaders, ValidatorAndDecoderDiffer) {
  const Poly a = poly_with(1, 0);
  const Poly b = poly_with(2, 0);
  const Bytes pair = vector_of({packed_poly(1, a), packed_poly(1, b)});
  // The same polynomials in reverse, so that the first element tells which of two pairs a decoder
  // kept.
  const Bytes other_pair = vector_of({packed_poly(1, b), packed_poly(1, a)});
  const Bytes triple = vector_of({packed_poly(1, a), packed_poly(1, b), packed_poly(1, a)});

  const Bytes commitment = MessageBuilder().bytes(1, pair);
  EXPECT_EQ(validate_commitment_message(commitment), MUROK_OK);
  EXPECT_EQ((*decode_commitment_polyvec2_message(commitment))[1], b);

  // Three polynomials: a valid commitment, but not a vector of two.
  const Bytes three = MessageBuilder().bytes(1, triple);
  EXPECT_EQ(validate_commitment_message(three), MUROK_OK);
  EXPECT_EQ(error_of(decode_commitment_polyvec2_message(three)), MUROK_MP_ERR_DOMAIN);

  // Two field-1 entries: refused by the validator, the last one kept by the decoder.
  const Bytes twice = MessageBuilder().bytes(1, pair).bytes(1, other_pair);
  EXPECT_EQ(validate_commitment_message(twice), MUROK_MP_ERR_DOMAIN);
  // pair starts with a and other_pair with b, so finding b first proves that the later entry
  // replaced the earlier one.
  EXPECT_EQ((*decode_commitment_polyvec2_message(twice))[0], b);

  EXPECT_EQ(validate_commitment_message({}), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(validate_commitment_message(MessageBuilder().varint(2, 1).build()), MUROK_MP_ERR_DOMAIN);  // no field 1
  EXPECT_EQ(validate_commitment_message(MessageBuilder().bytes(1, {}).build()), MUROK_MP_ERR_DOMAIN);  // no polynomial
  EXPECT_EQ(error_of(decode_commitment_polyvec2_message({})), MUROK_MP_ERR_DOMAIN);
  // Field 1 sent as a varint does not count as a vector, and the decoder answers as for an empty
  // message.
  EXPECT_EQ(error_of(decode_commitment_polyvec2_message(MessageBuilder().varint(1, 1).build())), MUROK_MP_ERR_DOMAIN);
}

TEST(RingSetReaders, MembersInOrder) {
  const Bytes ring = encode_ring_commitment_set_from_seed(common::as_bytes("seed"), false, 0, std::nullopt);
  auto view = decode_ring_commitment_set_view(ring);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->members.size(), 64u);
  EXPECT_EQ(view->set_bytes, ring);
  // Member 3 is the placeholder commitment whose input is the seed, then the byte 3 and seven zero
  // bytes.
  EXPECT_EQ(view->members[3], encode_commitment_from_digest(Bytes{'s', 'e', 'e', 'd', 3, 0, 0, 0, 0, 0, 0, 0}));
  auto native = decode_ring_commitment_set_for_native(ring);
  ASSERT_TRUE(native);
  ASSERT_EQ(native->size(), 64u);
  // Both readers must keep the members in message order, or index 3 would name different
  // commitments.
  EXPECT_EQ((*native)[3], *decode_commitment_polyvec2_message(view->members[3]));

  // The count is the embedding message's business; an empty set reads as no members.
  const Bytes fewer = MessageBuilder().bytes(1, view->members[0]).bytes(1, view->members[1]);
  EXPECT_EQ(decode_ring_commitment_set_view(fewer)->members.size(), 2u);
  EXPECT_TRUE(decode_ring_commitment_set_view({})->members.empty());
  EXPECT_TRUE(decode_ring_commitment_set_for_native({})->empty());

  // The second member has no field 1; one bad member is enough to refuse the whole set in both
  // readers.
  const Bytes bad_member = MessageBuilder().bytes(1, view->members[0]).bytes(1, MessageBuilder().varint(2, 1).build());
  EXPECT_EQ(error_of(decode_ring_commitment_set_view(bad_member)), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(error_of(decode_ring_commitment_set_for_native(bad_member)), MUROK_MP_ERR_DOMAIN);
}

// Compares long outputs by hash: a mismatch shows that the bytes differ, but not where.
std::string sha256_hex(const Bytes& data) { return common::to_hex(primitives::sha256(data)); }

TEST(PlaceholderWriters, KnownAnswers) {
  const auto doc = primitives::testing::load_vectors("codec_vectors.json");
  const auto& v = doc.at("placeholder");
  const Bytes input = primitives::testing::hex_field(v, "input");

  EXPECT_EQ(encode_encoded_poly_from_digest(input, 1), primitives::testing::hex_field(v, "poly_domain1"));
  EXPECT_EQ(encode_encoded_poly_from_digest(input, 2), primitives::testing::hex_field(v, "poly_domain2"));
  auto poly = decode_encoded_poly_to_core(encode_encoded_poly_from_digest(input, 2));
  ASSERT_TRUE(poly);
  EXPECT_EQ(poly->domain, lattice::kNttDomain);
  const auto& coeffs = v.at("coeffs_domain2").as_array();
  // The placeholder polynomial has values only in its first eight coefficients; the next loop
  // requires zeros in the rest and stops at the first stray one.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(poly->coeffs[i], coeffs[i].as_int64()) << i;
  for (std::size_t i = 8; i < lattice::kN; ++i) ASSERT_EQ(poly->coeffs[i], 0u) << i;

  EXPECT_EQ(sha256_hex(encode_encoded_polyvec2_from_digest(input)), v.at("vector_sha256").as_string());
  EXPECT_EQ(sha256_hex(encode_commitment_from_digest(input)), v.at("commitment_sha256").as_string());
  const Bytes seed = primitives::testing::hex_field(v, "ring_seed");
  const Bytes member = primitives::testing::hex_field(v, "ring_member");
  // A member is given but the flag is clear, so it must be ignored; the comparisons at the end,
  // made without a member, confirm that.
  const Bytes placeholder_ring = encode_ring_commitment_set_from_seed(seed, false, 5, member);
  EXPECT_EQ(sha256_hex(placeholder_ring), v.at("ring_sha256").as_string());
  EXPECT_EQ(sha256_hex(encode_ring_commitment_set_from_seed(seed, true, 5, member)),
            v.at("ring_substituted_at_5_sha256").as_string());
  // Without a member the flag changes nothing; with the flag clear the index changes nothing.
  EXPECT_EQ(encode_ring_commitment_set_from_seed(seed, true, 5, std::nullopt), placeholder_ring);
  EXPECT_EQ(encode_ring_commitment_set_from_seed(seed, false, 9, std::nullopt), placeholder_ring);
}

// Real vectors: each polynomial as field 1 = 1 and its 900-byte packed form, the commitment one
// field 1 around the vector; only reduced coefficient-domain vectors are written.
TEST(RealValueWriters, VectorAndCommitment) {
  lattice::PolyVec<2> v;
  // The largest reduced coefficient, which must still be accepted.
  v[0] = poly_with(lattice::kQ - 1, lattice::kCoeffDomain);
  v[1] = poly_with(7, lattice::kCoeffDomain);
  const Bytes expected = vector_of({packed_poly(1, v[0]), packed_poly(1, v[1])});
  EXPECT_EQ(encode_polyvec2_from_core_for_proto(v), expected);
  EXPECT_EQ(encode_commitment_from_polyvec2(v), MessageBuilder().bytes(1, expected).build());
  EXPECT_EQ(decode_commitment_polyvec2_message(encode_commitment_from_polyvec2(v).value()), v);

  lattice::PolyVec<2> ntt = v;
  ntt[1].domain = lattice::kNttDomain;
  lattice::PolyVec<2> unreduced = v;
  unreduced[0].coeffs[3] = lattice::kQ;
  // One vector is wrong in its second element and the other in its first, so a writer that checked
  // a single element would fail here.
  for (const auto& bad : {ntt, unreduced}) {
    EXPECT_EQ(error_of(encode_polyvec2_from_core_for_proto(bad)), MUROK_MP_ERR_DOMAIN);
    EXPECT_EQ(error_of(encode_commitment_from_polyvec2(bad)), MUROK_MP_ERR_DOMAIN);
  }
}

}  // namespace
}  // namespace murok::codec
