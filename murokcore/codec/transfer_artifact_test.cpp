/*
 * Pins the wire format of private-transfer artifacts from both sides: known hex answers fix what
 * the writers emit, and altered artifacts fix what the reader refuses and with which code. Most
 * reader cases start from sample_view(), change one thing, encode the view with the writers, which
 * check nothing, and hand the bytes to the reader. Cases that need a size profile go through
 * with_profile(), since the profile counts bytes of the artifact it sits in and has to be embedded
 * before it can be measured. The last test covers the two queries over the outputs' note schemes.
 */
#include "murokcore/codec/transfer_artifact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "murokcore/codec/note_message.h"
#include "murokcore/codec/poly_messages.h"
#include "murokcore/codec/transfer_artifact_test_support.h"
#include "murokcore/proto_wire/message_builder.h"

namespace murok::codec {
namespace {

using common::Bytes;
using proto_wire::MessageBuilder;
using namespace testing;
using common::testing::error_of;

// Spells a run of equal bytes in expected hex: "c0" 32 times gives the 64 digits of a 32-byte
// value. Zero times gives an empty string.
std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Embeds the profile that describes the artifact containing it, as a writer must.
Bytes with_profile(TransferTxArtifactView& v) {
  // Embedding a profile lengthens both the preimage and the artifact it describes, so one pass is
  // not enough. The first pass measures the view as given, the next ones measure it with the
  // previous profile inside, until the encoding stops changing.
  for (int pass = 0; pass < 8; ++pass) {
    const ArtifactSizeProfile profile = transfer_artifact_profile_from_view(
        v, encode_transfer_artifact_public_preimage(v).size(), encode_transfer_tx_artifact(v).size());
    const Bytes raw = encode_artifact_size_profile(profile);
    // Equal raw bytes mean the embedded profile already describes the artifact that holds it. A
    // view that came without a profile cannot return in the first pass. The view keeps the final
    // profile, which callers read afterwards.
    if (v.size_profile && v.size_profile->raw == raw) return encode_transfer_tx_artifact(v);
    v.size_profile = ReadSizeProfile{profile, raw};
  }
  ADD_FAILURE() << "no fixed point";
  return {};
}

// Header fields in order, every varint written, field 3 defaulted to 19, no field 4 without a CRS
// id, 32 zero bytes of asset id without one, the fee block's amount as the fee.
TEST(TransferArtifactWriters, HeaderFromRequestKnownAnswers) {
  TransferProofRequestView request;
  request.network_id = 7;
  request.statement_word = 0x1122;
  request.inputs.resize(1);
  request.outputs.resize(2);
  request.fee = 99;
  // Set beside fee 99 so that the two sources differ: the expected "500a" is the fee block's 10,
  // not 99.
  request.fee_block_fee = 10;
  const std::string zeros(64, '0');
  // The statement word 0x1122 is 4386, that is 34 * 128 + 34, hence the varint a2 22. The asset id
  // is a nested message: 22 is its length of 34 bytes, 0a 20 the inner tag and length, then the 32
  // value bytes.
  EXPECT_EQ(common::to_hex(encode_proof_header_from_request(request, 1)),
            "080110071813" "28a222" "3040" "3801" "4002" "4a220a20" + zeros + "500a" "5801");

  request.parameter_set = 1;
  request.crs_id.emplace().fill(0xC0);
  request.asset_id.emplace().fill(0xA1);
  // Without a fee block amount the fee falls back to the request's own 99, the "5063" below. The
  // zero statement word must still appear, as "2800".
  request.fee_block_fee.reset();
  request.statement_word = 0;
  EXPECT_EQ(common::to_hex(encode_proof_header_from_request(request, 100)),
            "080110071801" "22220a20" + repeat("c0", 32) + "2800" "3040" "3801" "4002" "4a220a20" + repeat("a1", 32) +
                "5063" "5864");
}

TEST(TransferArtifactWriters, SizeProfileKnownAnswer) {
  // Nearly all counts differ from one another, so two swapped fields would show in the hex. 300 is
  // 2 * 128 + 44 and becomes ac 02, the one value here that takes two bytes.
  ArtifactSizeProfile p;
  p.artifact_bytes = 300;
  p.public_preimage_bytes = 2;
  p.compact_proof_bytes = 3;
  p.native_proof_bytes = 4;
  p.extra_public_data_bytes = 5;
  p.action_commitment_bytes = 6;
  p.input_rings_bytes = 7;
  p.linking_tags_bytes = 8;
  p.outputs_bytes = 9;
  // A zero count is still written, as "5800"; a writer that left it out would not give the one
  // encoding the reader accepts.
  p.fee_block_bytes = 0;
  p.header_bytes = 11;
  p.artifact_digest_bytes = 12;
  // The encoder writes this count as given. The encoding below is 29 bytes long (thirteen fields
  // of two bytes and one of three), yet its last field says 13; finding the true length is the job
  // of transfer_artifact_profile_from_view.
  p.size_profile_bytes = 13;
  EXPECT_EQ(common::to_hex(encode_artifact_size_profile(p)),
            "0801" "10ac02" "1802" "2003" "2804" "3005" "3806" "4007" "4808" "5009" "5800" "600b" "680c" "700d");
}

// The profile's own length is a fixed point: a profile that needs a two-byte count of itself.
TEST(TransferArtifactWriters, SizeProfileCountsItself) {
  TransferTxArtifactView v = sample_view();
  // These lengths take one, six and ten varint bytes, so the profile's own size differs from case
  // to case. The same number serves as preimage and artifact length because the function takes
  // both as given and measures only the rest.
  for (std::uint64_t artifact_bytes : {std::uint64_t{100}, std::uint64_t{1} << 40, UINT64_MAX}) {
    const ArtifactSizeProfile p = transfer_artifact_profile_from_view(v, artifact_bytes, artifact_bytes);
    EXPECT_EQ(p.size_profile_bytes, encode_artifact_size_profile(p).size()) << artifact_bytes;
  }
  // 2^21 is the smallest value that needs a four-byte varint, since three bytes carry 21 bits.
  v.native_proof.assign(std::size_t{1} << 21, 0);  // every count of several bytes
  const ArtifactSizeProfile big = transfer_artifact_profile_from_view(v, UINT64_MAX, UINT64_MAX);
  EXPECT_EQ(big.size_profile_bytes, encode_artifact_size_profile(big).size());
}

// The public preimage: field 1 always, the lists in order, field 21 whenever there is a fee block,
// 32, 40, 41 only when not empty, the raw profile; the artifact adds 30 and 50.
TEST(TransferArtifactWriters, PreimageAndArtifactLayout) {
  // The contents are single marker bytes that the reader would refuse. The writers copy them
  // unchecked, which keeps the expected hex short enough to read field by field.
  TransferTxArtifactView v;
  v.rings = {Bytes{0x01}};
  v.linking_tags = {Bytes{0x02}, Bytes{0x03}};
  v.outputs = {Bytes{0x04}};
  // Present but empty: the fee block is written as "aa0100" because its presence decides, while
  // the empty native proof and action commitment leave no trace.
  v.fee_block = Bytes{};
  v.extra_public_data = Bytes{0x05};
  // The raw byte 06 is what gets written; the default values beside it do not reach the output.
  v.size_profile = ReadSizeProfile{{}, Bytes{0x06}};
  v.compact_proof = Bytes{0x07};
  v.artifact_digest = Bytes{0x08};
  EXPECT_EQ(common::to_hex(encode_transfer_artifact_public_preimage(v)),
            "0a00" "520101" "5a0102" "5a0103" "a2010104" "aa0100" "c2020105" "9a030106");
  // Field 30 (tag f2 01) follows field 51 (tag 9a 03) although its number is lower: it lies
  // outside the public preimage, which must stay a prefix of the artifact.
  EXPECT_EQ(common::to_hex(encode_transfer_tx_artifact(v)),
            "0a00" "520101" "5a0102" "5a0103" "a2010104" "aa0100" "c2020105" "9a030106" "f2010107" "92030108");
  // Now the optional fields trade places: the fee block and the profile vanish whole, tag
  // included, while 32 appears before 40 and 41 after it.
  v.fee_block.reset();
  v.native_proof = Bytes{0x09};
  v.action_commitment = Bytes{0x0A};
  v.size_profile.reset();
  EXPECT_EQ(common::to_hex(encode_transfer_artifact_public_preimage(v)),
            "0a00" "520101" "5a0102" "5a0103" "a2010104" "82020109" "c2020105" "ca02010a");
}

// A generator seeks the size profile's fixed point by hashing the preimage as pieces and measuring
// the artifact without writing it: for every profile shape (absent, short, longer, shorter) the
// pieces join to the written preimage, and the measured size and the artifact pushed after other
// bytes are those of the written artifact. A compact proof longer than 127 bytes takes a two-byte
// length.
TEST(TransferArtifactWriters, PiecesAndSizeMatchTheWritersForEveryProfile) {
  TransferTxArtifactView v = sample_view();
  v.compact_proof = Bytes(300, 0x07);
  v.artifact_digest = Bytes(32, 0x08);
  // The raw lengths are 1, 200, 2 and none. At 200 the length prefix grows to two bytes. One view
  // goes through all four, so the sizes have to follow it both up and down.
  const std::optional<ReadSizeProfile> profiles[] = {
      ReadSizeProfile{{}, Bytes{0x06}}, ReadSizeProfile{{}, Bytes(200, 0x0B)}, ReadSizeProfile{{}, Bytes{0x0C, 0x0D}},
      std::nullopt};
  for (const std::optional<ReadSizeProfile>& profile : profiles) {
    SCOPED_TRACE(profile ? profile->raw.size() : 0);
    v.size_profile = profile;
    const Bytes preimage = encode_transfer_artifact_public_preimage(v);
    // The pieces point into the view, so it must not change while they are in use; the next
    // profile is assigned only after they have gone out of scope.
    const proofs::PreimagePieces pieces = public_preimage_pieces(v);
    Bytes joined;
    pieces.for_each([&joined](common::ByteSpan piece) { joined.insert(joined.end(), piece.begin(), piece.end()); });
    EXPECT_EQ(joined, preimage);
    EXPECT_EQ(pieces.size, joined.size());
    const Bytes artifact = encode_transfer_tx_artifact(v);
    // The preimage has to be the exact start of the artifact, so that what was hashed is what is
    // sent.
    EXPECT_EQ(Bytes(artifact.begin(), artifact.begin() + std::ptrdiff_t(preimage.size())), preimage);
    EXPECT_EQ(transfer_tx_artifact_size(v), artifact.size());
    // A byte already in the buffer makes an append that overwrites from the start fail the
    // comparison, which begins at index 1.
    Bytes appended{0xEE};
    append_transfer_tx_artifact(appended, v);
    EXPECT_EQ(Bytes(appended.begin() + 1, appended.end()), artifact);
  }
}

TEST(TransferArtifactReader, ReadsWhatTheWritersWrite) {
  TransferTxArtifactView v = sample_view();
  // This also puts the profile into the view, so the preimage measured from the view further down
  // includes field 51, as the profile's own count does.
  const Bytes artifact = with_profile(v);
  auto read = decode_transfer_tx_artifact(artifact);
  ASSERT_TRUE(read) << read.error();
  // Holds byte for byte because the input is in the writers' order and the view keeps the header
  // and profile as raw bytes instead of encoding them anew.
  EXPECT_EQ(encode_transfer_tx_artifact(*read), artifact);
  EXPECT_EQ(read->header.network_id, 7u);
  EXPECT_EQ(read->header.input_count, 1u);
  EXPECT_EQ(read->header.output_count, 2u);
  EXPECT_EQ(read->header.fee, 10u);
  EXPECT_EQ(read->header.proof_system, 1u);
  EXPECT_FALSE(read->header.crs_id);
  ASSERT_TRUE(read->size_profile);
  EXPECT_EQ(read->size_profile->values.artifact_bytes, artifact.size());
  EXPECT_EQ(read->size_profile->values.public_preimage_bytes, encode_transfer_artifact_public_preimage(v).size());
  // Only the two notes themselves are counted, without the tag and length in front of each.
  EXPECT_EQ(read->size_profile->values.outputs_bytes, 2 * ml_kem_note().size());

  // Without a profile there is nothing to check; fields in another order read the same.
  TransferTxArtifactView bare = sample_view();
  EXPECT_TRUE(decode_transfer_tx_artifact(encode_transfer_tx_artifact(bare)));
  // The two outputs are apart and the header comes last, so counts can be compared with the header
  // only after the final field. Fields 21, 40, 41 and 51 are left out, as the reader does not
  // require them.
  const Bytes reordered = MessageBuilder()
                              .bytes(50, bare.artifact_digest)
                              .bytes(20, bare.outputs[0])
                              .bytes(30, bare.compact_proof)
                              .bytes(11, bare.linking_tags[0])
                              .bytes(32, bare.native_proof)
                              .bytes(20, bare.outputs[1])
                              .bytes(10, bare.rings[0])
                              .bytes(1, bare.header_raw);
  EXPECT_TRUE(decode_transfer_tx_artifact(reordered));
}

// Two headers: only the second is used, and it is the one counted and written back.
// A view read into again holds the new artifact alone, whatever it held: more outputs, a fee block, a
// size profile, fields the new artifact does not have, or the remains of a refused read.
TEST(TransferArtifactReader, ViewReadAgainHoldsOnlyTheNewArtifact) {
  TransferTxArtifactView larger = sample_view();
  // The header has to announce three outputs to match the note added next, or the larger artifact
  // would be refused.
  larger.header_raw = header(1, 3);
  larger.outputs.push_back(ml_kem_note());
  const Bytes larger_bytes = with_profile(larger);
  TransferTxArtifactView smaller = sample_view();
  smaller.fee_block.reset();
  smaller.extra_public_data.clear();
  smaller.native_proof = Bytes(20, 0x4F);
  const Bytes smaller_bytes = encode_transfer_tx_artifact(smaller);

  TransferTxArtifactView view;
  // The second input is cut short. The digest field at the end takes 35 bytes (two of tag, one of
  // length, 32 of value), so dropping 40 removes it and part of what precedes it. That read fails
  // and leaves a partly filled view for the next one.
  for (const Bytes& before : {larger_bytes, Bytes(larger_bytes.begin(), larger_bytes.end() - 40)}) {
    (void)read_transfer_tx_artifact(before, view);
    ASSERT_EQ(read_transfer_tx_artifact(smaller_bytes, view), MUROK_OK);
    EXPECT_EQ(encode_transfer_tx_artifact(view), smaller_bytes);
    EXPECT_EQ(view.outputs.size(), 2u);
    EXPECT_FALSE(view.fee_block);
    EXPECT_FALSE(view.size_profile);
    EXPECT_EQ(view.header.output_count, 2u);
  }
  // The way back up: the third output, the fee block and the profile must return after a read that
  // had none of them.
  ASSERT_EQ(read_transfer_tx_artifact(larger_bytes, view), MUROK_OK);
  EXPECT_EQ(encode_transfer_tx_artifact(view), larger_bytes);
}

TEST(TransferArtifactReader, LaterHeaderReplacesTheEarlier) {
  TransferTxArtifactView v = sample_view();
  // This header has no version and would be refused alone. Its CRS id is the telling field: the
  // sample's header has none, so merging the two, as protobuf does with a repeated embedded
  // message, would let it survive.
  const Bytes first = MessageBuilder().varint(2, 9).bytes(4, proto_wire::encode_bytes_value(Bytes(32, 1))).varint(7, 5);
  Bytes artifact = MessageBuilder().bytes(1, first);
  const Bytes rest = encode_transfer_tx_artifact(v);
  artifact.insert(artifact.end(), rest.begin(), rest.end());
  auto read = decode_transfer_tx_artifact(artifact);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->header_raw, v.header_raw);
  EXPECT_EQ(read->header.network_id, 7u);
  EXPECT_FALSE(read->header.crs_id);
}

TEST(TransferArtifactReader, Refusals) {
  using Alteration = std::function<void(TransferTxArtifactView&)>;
  const Bytes two_vectors = MessageBuilder().raw(linking_tag()).raw(linking_tag());
  const Bytes empty_vector = MessageBuilder().bytes(1, Bytes{});
  // Builds a development-mirror note lacking the given field; 0 leaves nothing out and gives a
  // complete note. Field 6 is the scheme, and 100 needs no KEM ciphertext, so none is written.
  const auto note_without = [](std::uint32_t field) {
    MessageBuilder b;
    std::array<std::uint8_t, 32> asset{};
    asset.fill(1);
    if (field != 1) b.bytes(1, proto_wire::encode_asset_id(asset));
    if (field != 2) b.bytes(2, encode_commitment_from_digest(common::as_bytes("c")));
    b.varint(6, 100);
    if (field != 8) b.bytes(8, Bytes(32, 8));
    if (field != 9) b.bytes(9, Bytes(32, 9));
    return b.build();
  };
  const auto ring_of = [](int members) {
    MessageBuilder b;
    for (int i = 0; i < members; ++i) b.bytes(1, encode_commitment_from_digest(common::as_bytes("m")));
    return b.build();
  };
  // Rows that append a field to header() or to a note rely on the last occurrence of a scalar
  // field winning. Parameter set 0 is refused here although encode_proof_header_from_request
  // accepts 0 and writes 19.
  const struct {
    const char* name;
    Alteration alter;
    MurokErrorCode code;
  } rows[] = {
      {"empty header: version 0", [](auto& v) { v.header_raw.clear(); }, MUROK_MP_ERR_DOMAIN},
      {"version 2", [](auto& v) { v.header_raw = MessageBuilder().raw(header()).varint(1, 2); }, MUROK_MP_ERR_DOMAIN},
      {"parameter set 0", [](auto& v) { v.header_raw = header(1, 2, 1, 0); }, MUROK_MP_ERR_DOMAIN},
      {"parameter set 2", [](auto& v) { v.header_raw = header(1, 2, 1, 2); }, MUROK_MP_ERR_DOMAIN},
      {"parameter set 20", [](auto& v) { v.header_raw = header(1, 2, 1, 20); }, MUROK_MP_ERR_DOMAIN},
      {"ring size 63", [](auto& v) { v.header_raw = MessageBuilder().raw(header()).varint(6, 63); }, MUROK_MP_ERR_DOMAIN},
      {"31-byte CRS id", [](auto& v) { v.header_raw = MessageBuilder().raw(header()).bytes(4, MessageBuilder().bytes(1, Bytes(31, 0))); },
       MUROK_MP_ERR_DOMAIN},
      {"ring of 63", [&](auto& v) { v.rings = {ring_of(63)}; }, MUROK_MP_ERR_DOMAIN},
      {"ring of 65", [&](auto& v) { v.rings = {ring_of(65)}; }, MUROK_MP_ERR_DOMAIN},
      {"two inputs, one linking tag",
       [](auto& v) {
         // Raising the input count along with the rings leaves the linking tags as the one count
         // that disagrees.
         v.header_raw = header(2, 2);
         v.rings.push_back(ring());
       },
       MUROK_MP_ERR_DOMAIN},
      {"output count 3", [](auto& v) { v.header_raw = header(1, 3); }, MUROK_MP_ERR_DOMAIN},
      {"empty linking tag", [](auto& v) { v.linking_tags = {Bytes{}}; }, MUROK_MP_ERR_DOMAIN},
      {"linking tag of two vectors", [&](auto& v) { v.linking_tags = {two_vectors}; }, MUROK_MP_ERR_DOMAIN},
      {"linking tag without polynomial", [&](auto& v) { v.linking_tags = {empty_vector}; }, MUROK_MP_ERR_DOMAIN},
      {"empty output", [](auto& v) { v.outputs[0].clear(); }, MUROK_MP_ERR_DOMAIN},
      {"1087-byte KEM ciphertext", [](auto& v) { v.outputs[0] = ml_kem_note(1087); }, MUROK_MP_ERR_DOMAIN},
      {"output without asset id", [&](auto& v) { v.outputs[0] = note_without(1); }, MUROK_MP_ERR_DOMAIN},
      {"output with an empty asset id",
       [&](auto& v) { v.outputs[0] = MessageBuilder().bytes(1, Bytes{}).raw(note_without(1)); }, MUROK_MP_ERR_DOMAIN},
      {"output without commitment", [&](auto& v) { v.outputs[0] = note_without(2); }, MUROK_MP_ERR_DOMAIN},
      {"output without payload", [&](auto& v) { v.outputs[0] = note_without(8); }, MUROK_MP_ERR_DOMAIN},
      {"output without context", [&](auto& v) { v.outputs[0] = note_without(9); }, MUROK_MP_ERR_DOMAIN},
      {"output of scheme 7", [&](auto& v) { v.outputs[0] = MessageBuilder().raw(note_without(0)).varint(6, 7); },
       MUROK_MP_ERR_DOMAIN},
      {"fee block with field number 0", [](auto& v) { v.fee_block = Bytes{0x00}; }, MUROK_MP_ERR_DECODE_FAILED},
      {"no compact proof", [](auto& v) { v.compact_proof.clear(); }, MUROK_MP_ERR_DOMAIN},
      {"proof system 1 without native proof", [](auto& v) { v.native_proof.clear(); }, MUROK_MP_ERR_DOMAIN},
      {"31-byte digest", [](auto& v) { v.artifact_digest.resize(31); }, MUROK_MP_ERR_DOMAIN},
      {"33-byte digest", [](auto& v) { v.artifact_digest.resize(33); }, MUROK_MP_ERR_DOMAIN},
      {"no digest", [](auto& v) { v.artifact_digest.clear(); }, MUROK_MP_ERR_DOMAIN},
  };
  for (const auto& row : rows) {
    TransferTxArtifactView v = sample_view();
    row.alter(v);
    // An emptied proof or digest is not written at all, so clearing it tests absence. An emptied
    // header is still written as 0a 00, so it fails on version 0 with the domain code, not as a
    // missing header.
    auto read = decode_transfer_tx_artifact(encode_transfer_tx_artifact(v));
    ASSERT_FALSE(read) << row.name;
    EXPECT_EQ(read.error(), row.code) << row.name;
  }
  EXPECT_EQ(error_of(decode_transfer_tx_artifact({})), MUROK_MP_ERR_INVALID_ARG);
  Bytes headless = encode_transfer_tx_artifact(sample_view());
  // Drops one tag byte, one length byte and the header itself; the single length byte holds as
  // long as the header is shorter than 128 bytes.
  headless.erase(headless.begin(), headless.begin() + 2 + header().size());  // the writer's field 1 first
  EXPECT_EQ(error_of(decode_transfer_tx_artifact(headless)), MUROK_MP_ERR_INVALID_ARG);
  EXPECT_EQ(error_of(decode_transfer_tx_artifact(Bytes{0x07})), MUROK_MP_ERR_DECODE_FAILED);  // field 0

  // Proof system 100 without a native proof, and proof system 7, pass the reader.
  for (std::uint32_t system : {100u, 7u}) {
    TransferTxArtifactView v = sample_view();
    v.header_raw = header(1, 2, system);
    v.native_proof.clear();
    EXPECT_TRUE(decode_transfer_tx_artifact(encode_transfer_tx_artifact(v))) << system;
  }
  // A development-mirror note needs no KEM ciphertext.
  TransferTxArtifactView mirror = sample_view();
  mirror.outputs[1] = note_without(0);
  EXPECT_TRUE(decode_transfer_tx_artifact(encode_transfer_tx_artifact(mirror)));
}

// Each altered profile is refused; the reader takes only the exact form the writer makes.
TEST(TransferArtifactReader, SizeProfileRefusals) {
  TransferTxArtifactView base = sample_view();
  const Bytes good = with_profile(base);
  ASSERT_TRUE(decode_transfer_tx_artifact(good));
  const ArtifactSizeProfile values = base.size_profile->values;

  // Replaces field 51 with `raw`, keeping the artifact's length where the alteration keeps it.
  const auto artifact_with = [&](const Bytes& raw) {
    // The writer emits only `raw`, so the good values beside it cannot hide an altered encoding
    // from the reader.
    TransferTxArtifactView v = sample_view();
    v.size_profile = ReadSizeProfile{values, raw};
    return encode_transfer_tx_artifact(v);
  };
  ArtifactSizeProfile off_by_one = values;
  ++off_by_one.artifact_bytes;
  Bytes redundant = encode_artifact_size_profile(values);  // field 2 gets a redundant last byte
  // Bytes 0 and 1 are field 1 and byte 2 is the tag of field 2, so its value starts at 3. The loop
  // stops at the first byte without a continuation bit. For 300 the change turns ac 02 into ac 82
  // 00: the same number, one byte longer.
  std::size_t last = 3;
  while (redundant[last] & 0x80) ++last;
  redundant[last] |= 0x80;
  redundant.insert(redundant.begin() + last + 1, 0x00);
  Bytes length_delimited = encode_artifact_size_profile(values);
  length_delimited.insert(length_delimited.end(), {0x7A, 0x00});  // field 15, wire type 2
  Bytes extra_field = encode_artifact_size_profile(values);
  extra_field.insert(extra_field.end(), {0x78, 0x00});  // field 15 = 0
  Bytes schema_two = encode_artifact_size_profile(values);
  // Byte 1 is the value of field 1, right after its tag 08.
  schema_two[1] = 2;
  // Field 3 written before field 2: the same values in the same length, in an order the writer never uses.
  Bytes reordered = encode_artifact_size_profile(values);
  // Takes the position of a field's tag and returns that of the next tag. It assumes one-byte
  // tags, which holds for field numbers up to 15.
  const auto field_end = [&](std::size_t at) {
    while (reordered[++at] & 0x80) {
    }
    return at + 1;
  };
  const std::size_t field_2 = 2, field_3 = field_end(field_2), field_4 = field_end(field_3);
  // Since the length and all values stay right, only the comparison with the canonical bytes can
  // catch this one.
  std::rotate(reordered.begin() + field_2, reordered.begin() + field_3, reordered.begin() + field_4);

  const struct {
    const char* name;
    Bytes artifact;
    // Bytes that cannot be parsed, such as field number 0 or a cut varint, give the decode code;
    // parsable fields that a profile may not contain or state give the domain code. The group tag
    // 0b falls in the second group.
    MurokErrorCode code;
  } rows[] = {
      {"artifact length off by one", artifact_with(encode_artifact_size_profile(off_by_one)), MUROK_MP_ERR_DOMAIN},
      {"redundant continuation byte", artifact_with(redundant), MUROK_MP_ERR_DOMAIN},
      {"a field sent length-delimited", artifact_with(length_delimited), MUROK_MP_ERR_DOMAIN},
      {"an extra field 15", artifact_with(extra_field), MUROK_MP_ERR_DOMAIN},
      {"schema version 2", artifact_with(schema_two), MUROK_MP_ERR_DOMAIN},
      {"fields 3 and 2 swapped", artifact_with(reordered), MUROK_MP_ERR_DOMAIN},
      {"empty profile", artifact_with(Bytes{}), MUROK_MP_ERR_DOMAIN},
      {"field number 0", artifact_with(Bytes{0x00, 0x01}), MUROK_MP_ERR_DECODE_FAILED},
      {"truncated varint", artifact_with(Bytes{0x08, 0x81}), MUROK_MP_ERR_DECODE_FAILED},
      {"group wire type", artifact_with(Bytes{0x0B}), MUROK_MP_ERR_DOMAIN},
  };
  for (const auto& row : rows) {
    auto read = decode_transfer_tx_artifact(row.artifact);
    ASSERT_FALSE(read) << row.name;
    EXPECT_EQ(read.error(), row.code) << row.name;
  }

  // The consistency check itself, on each of its steps.
  TransferTxArtifactView v = base;
  EXPECT_TRUE(validate_artifact_size_profile(v, good.size()));
  EXPECT_FALSE(validate_artifact_size_profile(v, good.size() + 1));
  // Only the parsed values change, not the raw bytes, so the two no longer agree.
  v.size_profile->values.size_profile_bytes += 1;  // no longer its own raw length
  EXPECT_FALSE(validate_artifact_size_profile(v, good.size()));
  v = base;
  // The extra data is now one byte longer than the profile says, and so is the artifact length
  // passed below.
  v.extra_public_data.push_back('z');  // a measured field changes under the profile
  EXPECT_FALSE(validate_artifact_size_profile(v, good.size() + 1));
}

TEST(TransferArtifactQueries, NoteSchemes) {
  TransferTxArtifactView v;
  // With no outputs "all" is false too, not vacuously true, so a caller cannot take an empty
  // transfer for one fully on ML-KEM.
  EXPECT_FALSE(artifact_all_outputs_use_ml_kem(v).value());
  EXPECT_FALSE(artifact_has_dev_mirror_output(v).value());

  // The queries look at the scheme alone, so notes with nothing but field 6 are enough here,
  // though the artifact reader would refuse them.
  const Bytes mirror = MessageBuilder().varint(6, 100);
  const Bytes ml_kem = MessageBuilder().varint(6, 1);
  const Bytes scheme_seven = MessageBuilder().varint(6, 1).varint(6, 7);  // the last one counts
  const struct {
    std::vector<Bytes> outputs;
    bool all_ml_kem, has_mirror;
  } rows[] = {
      {{ml_kem, ml_kem}, true, false},
      {{ml_kem, mirror}, false, true},
      {{Bytes{}, mirror}, false, true},  // an empty output is passed over, and is not ML-KEM
      {{ml_kem, Bytes{}}, false, false},
      {{scheme_seven}, false, false},
  };
  for (const auto& row : rows) {
    v.outputs = row.outputs;
    EXPECT_EQ(artifact_all_outputs_use_ml_kem(v).value(), row.all_ml_kem);
    EXPECT_EQ(artifact_has_dev_mirror_output(v).value(), row.has_mirror);
  }
  // A malformed note must surface as an error from both queries; a plain false would look like an
  // answer.
  v.outputs = {Bytes{0x00}};
  EXPECT_EQ(error_of(artifact_has_dev_mirror_output(v)), MUROK_MP_ERR_DECODE_FAILED);
  EXPECT_EQ(error_of(artifact_all_outputs_use_ml_kem(v)), MUROK_MP_ERR_DECODE_FAILED);
}

}  // namespace
}  // namespace murok::codec
