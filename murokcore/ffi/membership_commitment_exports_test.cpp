// Deriving and validating the version-19 membership commitment, and deriving the linking tag of the
// same spend secret, through the C signatures.
#include <gtest/gtest.h>

#include <limits>

#include "murokcore/codec/poly_encoding.h"
#include "murokcore/codec/poly_messages.h"
#include "murokcore/codec/status_message.h"
#include "murokcore/include/murokcore.h"
#include "murokcore/proofs/serialization.h"
#include "murokcore/proto_wire/message_builder.h"
#include "primitives/test_vectors.h"

namespace murok::ffi {
namespace {

using common::Bytes;
using primitives::testing::hex_field;
using proto_wire::MessageBuilder;

// The response is an owned copy, still readable after derive has released the library's buffer.
struct Answer {
  std::int32_t code;
  Bytes response;
};

// Runs the derivation as a host would and gathers the code and the response bytes. An empty part
// is passed as a null pointer with length 0.
Answer derive(const Bytes& seed, const Bytes& secret) {
  MurokByteBuffer out{nullptr, 0};
  const std::int32_t code = murok_derive_membership_commitment_v19(seed.empty() ? nullptr : seed.data(), seed.size(),
                                                                   secret.empty() ? nullptr : secret.data(),
                                                                   secret.size(), &out);
  // The copy has to come before the release. If the export leaves the record as null with length
  // 0, the response is simply empty.
  Answer answer{code, Bytes(out.ptr, out.ptr + out.len)};
  murok_free_byte_buffer(&out);
  return answer;
}

// Hands over data() as it is, which may be null for an empty vector. The callers pass non-empty
// messages; the table of the last test handles the empty one itself.
std::int32_t validate(const Bytes& message) { return murok_validate_membership_commitment_v19(message.data(), message.size()); }

Bytes status(std::uint32_t value, std::string_view text) { return codec::encode_status_message_pb(value, text); }

// A spend secret, its seed and its commitment from an independent rendering
// (scripts/gen_host_export_vectors.py).
struct KnownCommitment {
  // The initialiser in known() fills these by position, so the order of the members matters there.
  Bytes seed, secret, commitment;
};

const KnownCommitment& known() {
  // The static is initialised once, on first use, so the file is parsed a single time for the
  // tests that share it, and the returned reference stays valid for them.
  static const KnownCommitment value = [] {
    const auto doc = primitives::testing::load_vectors("host_exports.json");
    const auto& c = doc.at("membership_commitment");
    return KnownCommitment{hex_field(c, "same_witness_seed"), hex_field(c, "spend_secret_message"),
                           hex_field(c, "commitment_message")};
  }();
  return value;
}

// The linking tag of the known spend secret from the same rendering, into a result record that sits
// between canary words: the export writes the record and nothing beside it.
TEST(LinkingTag, DerivesTheKnownTagIntoTheCallersRecordAlone) {
  const auto doc = primitives::testing::load_vectors("host_exports.json");
  const auto& t = doc.at("linking_tag");
  const Bytes secret = hex_field(t, "spend_secret_message");
  // The tag and the leaf must come from the same secret. Otherwise the inequality at the end of
  // this test could be due to different secrets rather than different matrices.
  ASSERT_EQ(secret, known().secret);
  constexpr std::uint64_t kCanary = 0x5AA5C33CF00FE11Eull;
  // The words lie directly before and after the record, so an export that wrote past either end of
  // it would change one of them.
  struct {
    std::uint64_t before = kCanary;
    MurokByteBuffer buffer{nullptr, 0};
    std::uint64_t after = kCanary;
  } out;
  ASSERT_EQ(murok_derive_linking_tag_v19(secret.data(), secret.size(), &out.buffer), MUROK_OK);
  EXPECT_EQ(out.before, kCanary);
  EXPECT_EQ(out.after, kCanary);
  EXPECT_EQ(Bytes(out.buffer.ptr, out.buffer.ptr + out.buffer.len), hex_field(t, "tag_message"));
  murok_free_byte_buffer(&out.buffer);
  // A Commitment message in the form the library writes, of another matrix than the leaf's.
  const Bytes tag = hex_field(t, "tag_message");
  // Validation looks at the encoding alone. It accepts a linking tag as readily as a ring leaf, so
  // MUROK_OK does not tell what a commitment was derived from.
  EXPECT_EQ(validate(tag), MUROK_OK);
  EXPECT_NE(tag, known().commitment);
}

TEST(MembershipCommitment, DerivesTheKnownLeafWhichValidates) {
  const Answer got = derive(known().seed, known().secret);
  ASSERT_EQ(got.code, MUROK_OK);
  EXPECT_EQ(got.response, known().commitment);
  // Closes the loop between the two exports: what the derivation writes is accepted unchanged by
  // the validation.
  EXPECT_EQ(validate(got.response), MUROK_OK);
}

// Refusals beyond the stage table of note_exports_test.cpp: empty parts and malformed wire data.
TEST(MembershipCommitment, DerivationRefusalsOfEmptyAndMalformedParts) {
  // The three rows separate three failures: a seed of the wrong length gives -1, an empty secret
  // gives -4, and wire data that cannot be parsed gives -11. The byte 0x00 is a tag with field
  // number 0, which protobuf does not allow.
  const struct {
    Bytes seed, secret;
    std::int32_t code;
    Bytes response;
  } cases[] = {
      {{}, known().secret, -1, status(10, "same-witness seed must be 32 bytes")},
      {known().seed, {}, -4, status(13, "invalid v19 spend secret polyvec")},
      {known().seed, Bytes{0x00}, -11, status(10, "invalid v19 spend secret polyvec")},
  };
  for (const auto& c : cases) {
    const Answer got = derive(c.seed, c.secret);
    EXPECT_EQ(got.code, c.code) << c.seed.size() << " " << c.secret.size();
    EXPECT_EQ(got.response, c.response) << c.seed.size() << " " << c.secret.size();
  }
}

// Builds several encodings that differ from the library's own form and expects a refusal for each,
// then shows that one of them still decodes to the same vector.
TEST(MembershipCommitment, ValidationAcceptsOnlyTheCanonicalForm) {
  const Bytes& commitment = known().commitment;
  Bytes appended = commitment;
  // Field 5 is well-formed wire data, so the bytes are refused for being surplus, not for being
  // malformed.
  const Bytes unknown_field = MessageBuilder().varint(5, 1);
  appended.insert(appended.end(), unknown_field.begin(), unknown_field.end());
  const auto vector = codec::decode_commitment_polyvec2_message(commitment);
  ASSERT_TRUE(vector);
  // The same two polynomials with the first one in the coefficient field instead of the Q28 one.
  Bytes raw_first(codec::kPolyCoeffsSize);
  // Writes the coefficients of the first polynomial as little-endian 32-bit words, leaving their
  // values as they were decoded.
  ASSERT_EQ(codec::encode_poly_coeffs_le_u32((*vector)[0], raw_first), MUROK_OK);
  Bytes packed_second(codec::kPolyQ28Size);
  ASSERT_EQ(proofs::write_poly_q28((*vector)[1], packed_second), MUROK_OK);
  // The coefficient bytes go into field 2, while the packed polynomial below uses field 3, as the
  // library's writer does. That choice of field is the one departure from the canonical form.
  const Bytes raw_poly = MessageBuilder().varint(1, 1).bytes(2, raw_first);
  const Bytes packed_poly = MessageBuilder().varint(1, 1).bytes(3, packed_second);
  // The two polynomials are the repeated field 1 of the inner message, so their order here is
  // their order in the vector.
  const Bytes raw_form = MessageBuilder().bytes(1, MessageBuilder().bytes(1, raw_poly).bytes(1, packed_poly).build());
  // A placeholder made from a digest has the canonical form as well, and the last row expects it
  // to pass.
  const Bytes placeholder = codec::encode_commitment_from_digest(common::as_bytes("x"));
  // The raw part already holds two polynomials, and the extra field 1 adds a third, one more than
  // the vector has room for.
  const Bytes three_polys = MessageBuilder().bytes(1, MessageBuilder()
                                                          .raw(codec::encode_encoded_polyvec2_from_digest(common::as_bytes("x")))
                                                          .bytes(1, codec::encode_encoded_poly_from_digest(common::as_bytes("y"), 1))
                                                          .build());

  // The text names the row in a failure message, since several rows share the code -4.
  const struct {
    const char* what;
    Bytes message;
    std::int32_t code;
  } cases[] = {
      {"unknown field appended", appended, -4},
      {"coefficient field", raw_form, -4},
      {"commitment repeated", MessageBuilder().raw(commitment).raw(commitment), -4},
      {"three polynomials", three_polys, -4},
      {"NTT form", MessageBuilder().bytes(1, MessageBuilder()
                                                 .bytes(1, codec::encode_encoded_poly_from_digest(common::as_bytes("a"), 2))
                                                 .bytes(1, codec::encode_encoded_poly_from_digest(common::as_bytes("b"), 2))
                                                 .build()),
       -4},
      {"empty", {}, -4},
      {"malformed wire data", {0x00}, -11},
      {"public placeholder", placeholder, MUROK_OK},
  };
  for (const auto& c : cases) {
    const std::uint8_t any = 0;
    // A null pointer is refused before the length is looked at. Pointing the empty row at a real
    // byte with length 0 gets past that check, so the row tests the empty message and expects -4.
    const std::uint8_t* data = c.message.empty() ? &any : c.message.data();
    EXPECT_EQ(murok_validate_membership_commitment_v19(data, c.message.size()), c.code) << c.what;
  }
  // The coefficient-field form holds the same vector: only its encoding is refused.
  EXPECT_EQ(codec::decode_commitment_polyvec2_message(raw_form), vector);

  EXPECT_EQ(murok_validate_membership_commitment_v19(nullptr, 0), MUROK_MP_ERR_INVALID_ARG);
  // The claimed length is far beyond the real vector, which works only because the limit is tested
  // before the bytes are read. The suffix keeps the sum in 64 bits.
  EXPECT_EQ(murok_validate_membership_commitment_v19(commitment.data(), MUROK_MAX_INPUT_BYTES + 1ull),
            MUROK_MP_ERR_LIMIT_EXCEEDED);  // refused before a byte is read
  // Four addresses are left from this one to the top, so a range of 5 bytes wraps. The length is
  // well under the limit, so the refusal comes from the range check that follows it.
  const auto* near_top = reinterpret_cast<const std::uint8_t*>(std::numeric_limits<std::uintptr_t>::max() - 3);
  EXPECT_EQ(murok_validate_membership_commitment_v19(near_top, 5), MUROK_MP_ERR_INVALID_ARG);
}

}  // namespace
}  // namespace murok::ffi
