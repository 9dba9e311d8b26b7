/*
 * Checks the two note writers against fixed bytes and against the readers. A literal byte string
 * and a stored hash pin the layouts, and written notes are then fed to the envelope reader.
 * Hand-built messages cover what the writers cannot produce, such as a missing field, a repeated
 * field or a wrong wire type. The tests mostly draw on NoteParts, whose default values together
 * form a note the envelope reader accepts, so a refusal case only has to spoil the part it is
 * about.
 */
#include "murokcore/codec/note_message.h"

#include <gtest/gtest.h>

#include <array>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "murokcore/codec/poly_messages.h"
#include "murokcore/proto_wire/message_builder.h"
#include "murokcore/proto_wire/wire.h"
#include "primitives/digest.h"
#include "primitives/test_vectors.h"

namespace murok::codec {
namespace {

using common::Bytes;
using proto_wire::MessageBuilder;
using common::testing::error_of;

// The commitments are full placeholder messages and not filler bytes, because the envelope reader
// checks the polynomials of every field 2. The context must be 32 bytes for the same reader, while
// the ciphertext's length is not checked there and the sealed payload only has to be non-empty.
struct NoteParts {
  std::array<std::uint8_t, 32> asset{};
  Bytes commitment = encode_commitment_from_digest(common::as_bytes("note"));
  Bytes other_commitment = encode_commitment_from_digest(common::as_bytes("other"));
  Bytes kem = Bytes(1088, 0xC1);
  Bytes sealed = Bytes(48, 0x5E);
  Bytes context = Bytes(32, 0xC7);
  NoteParts() { asset.fill(0xA5); }
};

TEST(EncryptedOutputNote, MlKemWriterLayout) {
  const NoteParts p;
  // The one-byte commitment is no valid message; the writer checks nothing, so short values keep
  // the expected bytes readable. The round trip below needs the full parts instead.
  const Bytes note = encode_encrypted_output_note_ml_kem(p.asset, Bytes{0xAB}, Bytes{1, 2}, Bytes{3}, Bytes{});
  // The asset id is a nested message: outer tag 0x0A with length 0x22 (34), then inner tag 0x0A
  // with length 0x20 (32) and the id itself.
  Bytes expected{0x0A, 0x22, 0x0A, 0x20};
  expected.insert(expected.end(), p.asset.begin(), p.asset.end());
  // A tag is the field number times 8 plus the wire type: the scheme varint is 6 * 8 + 0 = 0x30
  // and the ciphertext is 7 * 8 + 2 = 0x3A.
  for (std::uint8_t b : {0x12, 0x01, 0xAB, 0x30, 0x01, 0x3A, 0x02, 0x01, 0x02, 0x42, 0x01, 0x03, 0x4A, 0x00}) {
    expected.push_back(b);
  }
  EXPECT_EQ(note, expected);  // every field written, the empty context too

  auto envelope =
      decode_encrypted_output_note_envelope(encode_encrypted_output_note_ml_kem(p.asset, p.commitment, p.kem, p.sealed, p.context));
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->scheme, kNoteSchemeMlKem768);
  EXPECT_EQ(envelope->kem_ciphertext, p.kem);
  EXPECT_EQ(envelope->sealed_payload, p.sealed);
  EXPECT_EQ(envelope->context, p.context);
}

TEST(EncryptedOutputNote, DevMirrorKnownAnswer) {
  const auto doc = primitives::testing::load_vectors("codec_vectors.json");
  const auto& v = doc.at("dev_mirror_note");
  std::array<std::uint8_t, 32> asset;
  const Bytes asset_bytes = primitives::testing::hex_field(v, "asset_id");
  std::copy(asset_bytes.begin(), asset_bytes.end(), asset.begin());
  // The commitment is derived from the vector's text, so the note hash below also pins the
  // placeholder writers: a changed label or sampler breaks this test too.
  const Bytes commitment = encode_commitment_from_digest(common::as_bytes(std::string(v.at("commitment_input").as_string())));
  const Bytes context = primitives::testing::hex_field(v, "context");

  const Bytes note = encode_encrypted_output_note_dev_mirror(asset, commitment, context);
  EXPECT_EQ(common::to_hex(primitives::sha256(note)), v.at("note_sha256").as_string());
  auto envelope = decode_encrypted_output_note_envelope(note);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->scheme, kNoteSchemeDevMirror);
  EXPECT_TRUE(envelope->kem_ciphertext.empty());
  EXPECT_EQ(envelope->sealed_payload, primitives::testing::hex_field(v, "digest"));
  EXPECT_EQ(envelope->context, context);
}

TEST(EncryptedOutputNote, EnvelopeRefusals) {
  const NoteParts p;
  const Bytes asset = proto_wire::encode_asset_id(p.asset);
  const auto note = [&](MessageBuilder& b) { return b.build(); };
  // The packed field is one byte short of 900. Its -1 has to travel up through the polynomial,
  // vector and commitment readers unchanged, which tells it apart from the -4 of most other cases.
  const Bytes short_poly = MessageBuilder().varint(1, 1).bytes(3, Bytes(899, 0));
  const Bytes short_commitment = MessageBuilder().bytes(1, MessageBuilder().bytes(1, short_poly).build());
  // Holds a valid start without fields 8 and 9. Cases append to a copy, so one case cannot affect
  // the next.
  MessageBuilder base;
  base.bytes(1, asset).bytes(2, p.commitment).varint(6, 1).bytes(7, p.kem);

  // Some cases leave out fields 6 and 7; the envelope reader accepts that, so the refusal still
  // comes from the named defect. In the second commitment, 0x0A 0x00 is a vector with no
  // polynomials, refused although the first commitment is valid.
  const struct {
    const char* name;
    Bytes note;
    MurokErrorCode code;
  } cases[] = {
      {"empty", {}, MUROK_MP_ERR_DOMAIN},
      {"empty sealed payload",
       encode_encrypted_output_note_ml_kem(p.asset, p.commitment, p.kem, Bytes{}, p.context), MUROK_MP_ERR_DOMAIN},
      {"31-byte context", note(MessageBuilder(base).bytes(8, p.sealed).bytes(9, Bytes(31, 1))), MUROK_MP_ERR_DOMAIN},
      {"no context", note(MessageBuilder(base).bytes(8, p.sealed)), MUROK_MP_ERR_DOMAIN},
      {"empty asset id",
       MessageBuilder().bytes(1, Bytes{}).bytes(2, p.commitment).bytes(8, p.sealed).bytes(9, p.context),
       MUROK_MP_ERR_DOMAIN},
      {"31-byte asset id",
       MessageBuilder().bytes(1, proto_wire::encode_bytes_value(Bytes(31, 1))).bytes(2, p.commitment).bytes(8, p.sealed)
           .bytes(9, p.context),
       MUROK_MP_ERR_DOMAIN},
      {"no commitment", MessageBuilder().bytes(1, asset).bytes(8, p.sealed).bytes(9, p.context), MUROK_MP_ERR_DOMAIN},
      {"a second, broken commitment",
       note(MessageBuilder(base).bytes(2, Bytes{0x0A, 0x00}).bytes(8, p.sealed).bytes(9, p.context)),
       MUROK_MP_ERR_DOMAIN},
      {"commitment with a short polynomial",
       note(MessageBuilder(base).bytes(2, short_commitment).bytes(8, p.sealed).bytes(9, p.context)),
       MUROK_MP_ERR_INVALID_ARG},
      {"field number 0", MessageBuilder().raw(Bytes{0x00}), MUROK_MP_ERR_DECODE_FAILED},
  };
  for (const auto& c : cases) {
    auto got = decode_encrypted_output_note_envelope(c.note);
    // Must come before error() is read, since an Expected that holds a value has no error to read.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.code) << c.name;
  }
}

TEST(EncryptedOutputNote, SchemeAndCommitmentReaders) {
  const NoteParts p;
  const Bytes asset = proto_wire::encode_asset_id(p.asset);
  // Scheme 7 passes the envelope reader (the artifact reader refuses it), and the last one counts.
  const Bytes scheme7 = MessageBuilder()
                            .bytes(1, asset)
                            .bytes(2, p.commitment)
                            .varint(6, 1)
                            .varint(6, (std::uint64_t(1) << 32) + 7)
                            .bytes(8, p.sealed)
                            .bytes(9, p.context);
  EXPECT_TRUE(decode_encrypted_output_note_envelope(scheme7));
  // The last field 6 is 2^32 + 7, whose low 32 bits are 7; the earlier value 1 is dropped.
  EXPECT_EQ(encrypted_output_note_scheme(scheme7), 7u);
  EXPECT_EQ(encrypted_output_note_scheme({}), 0u);
  EXPECT_EQ(encrypted_output_note_scheme(MessageBuilder().bytes(6, Bytes{1}).build()), 0u);  // wrong wire type
  // Byte 0x07 splits into field number 0 and wire type 7, neither of which the wire format allows.
  EXPECT_EQ(error_of(encrypted_output_note_scheme(MessageBuilder().raw(Bytes{0x07, 0x00}).build())),
            MUROK_MP_ERR_DECODE_FAILED);

  // Two commitments: the envelope reader checks both, the commitment reader keeps the second.
  const Bytes two = MessageBuilder()
                        .bytes(1, asset)
                        .bytes(2, p.commitment)
                        .bytes(2, p.other_commitment)
                        .varint(6, 1)
                        .bytes(8, p.sealed)
                        .bytes(9, p.context);
  EXPECT_TRUE(decode_encrypted_output_note_envelope(two));
  EXPECT_EQ(decode_encrypted_output_note_commitment_polyvec2(two), decode_commitment_polyvec2_message(p.other_commitment));
  // An empty note is an error here, while the scheme reader above answers 0 for it.
  EXPECT_EQ(error_of(decode_encrypted_output_note_commitment_polyvec2({})), MUROK_MP_ERR_DOMAIN);
  EXPECT_EQ(error_of(decode_encrypted_output_note_commitment_polyvec2(MessageBuilder().bytes(1, asset).build())),
            MUROK_MP_ERR_DOMAIN);
}

}  // namespace
}  // namespace murok::codec
