/*
 * Tests the artifact reader by building artifacts, mostly with one deliberate deviation, and
 * comparing the parsed summary or the exact error text. Most cases are rows of a table:
 * run_parts_cases edits a fresh ArtifactParts, builds it and passes the bytes to error_of. Lengths
 * in the size profile are worked out when the artifact is built, so a row fails for its own edit
 * and not for stale sizes. Because reading ends with the first failure, the expected texts also
 * pin the order of the checks, and reordering checks in the reader can break rows here.
 */
#include "tarvel/protocol/muroknative/artifact_summary.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tarvel/protocol/muroknative/artifact_test_support.h"

namespace tarvel::muroknative {
namespace {

using namespace testing;

// Folds both outcomes into one string, so that a table row can expect acceptance by writing "<ok>"
// where others write an error.
std::string error_of(const Bytes& artifact) {
  auto got = parse_murok_artifact_summary(artifact);
  return got ? std::string("<ok>") : got.error().message();
}

TEST(ArtifactSummary, ReadsTheLibraryForm) {
  // The builders write the library's own byte forms: its fee block for amount 5 and the head of its
  // ML-KEM note (field 1 holding a 34-byte Fixed32Value).
  EXPECT_EQ(fee_block(5), (Bytes{0x08, 0x05, 0x12, 0x00, 0x20, 0x01}));
  const Bytes note = output_note(1);
  // 0x0A is the key of field 1 with a length, and 0x22 is 34: the inner key and length 0x0A 0x20
  // plus 32 value bytes.
  EXPECT_EQ(Bytes(note.begin(), note.begin() + 4), (Bytes{0x0A, 0x22, 0x0A, 0x20}));

  ArtifactParts parts;
  // The three values differ from each other and from zero, so a header member that is dropped or
  // stored in the wrong place shows up below.
  parts.header_bytes = header({.network_id = 7, .crs_id_fill = 0x11, .value5 = 99});
  const Bytes artifact = parts.build();
  auto s = parse_murok_artifact_summary(artifact);
  ASSERT_TRUE(s) << s.error().message();

  EXPECT_EQ(s->header_raw, parts.header_bytes);
  EXPECT_EQ(s->network_id, 7u);
  EXPECT_EQ(s->parameter_set, 19u);
  EXPECT_TRUE(s->has_crs_id);
  Hash32 crs_id;
  crs_id.fill(0x11);
  EXPECT_EQ(s->crs_id, crs_id);
  EXPECT_EQ(s->header_value5, 99u);
  EXPECT_TRUE(s->has_header_digest9);
  EXPECT_EQ(s->fee, 1000u);
  EXPECT_TRUE(s->has_fee_block);
  // The same 1000 as the header's fee; the reader would refuse the artifact if the two differed.
  EXPECT_EQ(s->fee_block_amount, 1000u);
  EXPECT_EQ(s->compact_proof, parts.compact);
  EXPECT_EQ(s->native_proof, parts.native);
  EXPECT_EQ(s->extra_public_data, parts.extra);
  EXPECT_EQ(s->action_commitment, parts.action);
  EXPECT_EQ(Bytes(s->artifact_digest.begin(), s->artifact_digest.end()), parts.digest);

  ASSERT_EQ(s->nullifiers.size(), 1u);
  // The domain is spelled out here instead of using the reader's constant. Changing that constant
  // would change the nullifier of every linking tag, and this line would then fail.
  EXPECT_EQ(s->nullifiers[0], hash_murok_domain("tarvel:murok:nullifier:v1", parts.tags[0]));
  ASSERT_EQ(s->ring_commitment_hashes.size(), 1u);
  ASSERT_EQ(s->ring_commitment_hashes[0].size(), 64u);
  // Checking index 5 against the container numbered 1005 pins the digests to the order of the
  // members, not just to their number.
  EXPECT_EQ(s->ring_commitment_hashes[0][5], hash_murok_domain("tarvel:murok:commitment:v1", polyvec_container(1005)));

  ASSERT_EQ(s->outputs.size(), 1u);
  EXPECT_EQ(s->output_schemes, std::vector<std::uint32_t>{1});
  // ecdh_info keeps the whole note as it was received, and one_time_pub is a digest over those
  // same bytes. The commitment digest covers only the commitment container inside the note, here
  // the one numbered 500001.
  EXPECT_EQ(s->outputs[0].ecdh_info, parts.outputs[0]);
  EXPECT_EQ(s->outputs[0].one_time_pub, hash_murok_domain("tarvel:murok:encrypted-note:v1", parts.outputs[0]));
  EXPECT_EQ(s->outputs[0].commitment, hash_murok_domain("tarvel:murok:commitment:v1", polyvec_container(500001)));
  EXPECT_EQ(s->size_profile.artifact_bytes, artifact.size());
}

TEST(ArtifactSummary, SizeBoundIsCheckedFirst) {
  // Grow the extra public data until the whole artifact is exactly 8 MiB.
  ArtifactParts parts;
  // Starting 100000 bytes short of the limit leaves room for the ring, the tag, the output and the
  // other parts.
  parts.extra.assign(kMaxMurokArtifactBytes - 100000, 0xEE);
  // Each pass adds what is still missing: if the artifact had 8340000 bytes, 48608 would be added
  // to reach 8388608. Growing the data can lengthen the varints that record its size, so one
  // correction may miss by a few bytes and the step is repeated.
  for (int i = 0; i < 5; ++i) {
    const auto size = parts.build().size();
    parts.extra.resize(parts.extra.size() + kMaxMurokArtifactBytes - size);
  }
  const Bytes exact = parts.build();
  ASSERT_EQ(exact.size(), kMaxMurokArtifactBytes);
  // The limit itself is accepted; the refusal starts one byte above it.
  EXPECT_EQ(error_of(exact), "<ok>");

  Bytes over(kMaxMurokArtifactBytes + 1, 0x07);  // wire type 7 would fail if it were read
  EXPECT_EQ(error_of(over), "murok artifact too large");
  EXPECT_EQ(error_of({}), "empty murok artifact");
}

TEST(ArtifactSummary, WireTypeOfEveryField) {
  const struct {
    std::uint32_t field;
    const char* error;
  } cases[] = {
      {1, "bad murok header wire type"},          {10, "bad murok ring wire type"},
      {11, "bad murok linking tag wire type"},    {20, "bad murok output wire type"},
      {21, "bad murok fee block wire type"},      {30, "bad murok compact proof wire type"},
      {32, "bad murok native proof wire type"},   {40, "bad murok extra public data wire type"},
      {41, "bad murok action commitment wire type"}, {50, "bad murok digest wire type"},
      {51, "bad murok size profile wire type"},
  };
  for (const auto& c : cases) {
    // The field stands alone in the artifact, with no header or proof. The wire type error still
    // wins, because it is raised while fields are read and the checks for missing parts run only
    // afterwards.
    Bytes artifact = Message().varint(c.field, 1).take();
    EXPECT_EQ(error_of(artifact), c.error) << c.field;
  }
  Bytes group = ArtifactParts{}.build();
  // Key 75 is field 9 with wire type 3. Field 9 is unknown to the artifact as well, so the
  // expected text shows that the field reader refuses the wire type before the number is looked
  // up.
  group.push_back(9 << 3 | 3);
  EXPECT_EQ(error_of(group), "unsupported protobuf wire type 3");
}

// Each case edits the default parts; the artifact is then built with a consistent size profile.
struct PartsCase {
  const char* name;
  // Receives default parts. The header does not follow the other parts, so an edit that changes
  // the number of inputs or outputs must also set header_bytes if the artifact is meant to be
  // accepted.
  std::function<void(ArtifactParts&)> edit;
  // The complete error text, or "<ok>" when the edited artifact must be accepted.
  const char* error;
};

// Every row starts from new default parts, so no edit carries over into the next one. EXPECT_EQ
// lets the remaining rows run after a failure, and the row's name tells which one it was.
void run_parts_cases(const std::vector<PartsCase>& cases) {
  for (const auto& c : cases) {
    ArtifactParts parts;
    c.edit(parts);
    EXPECT_EQ(error_of(parts.build()), c.error) << c.name;
  }
}

TEST(ArtifactSummary, RingsTagsAndCounts) {
  // The sets of 63 and 65 members enclose the one accepted size, 64. The rows on counts change one
  // side of a comparison and leave the others in agreement.
  run_parts_cases({
      {"63 members", [](ArtifactParts& p) { p.rings = {ring_set(1, 63)}; }, "bad murok ring member count"},
      {"65 members", [](ArtifactParts& p) { p.rings = {ring_set(1, 65)}; }, "bad murok ring member count"},
      {"repeated member",
       [](ArtifactParts& p) {
         Message m;
         // Members 0 to 62 are distinct, and the one added after the loop repeats member 0. The
         // set thus has the required 64 members and fails for the repetition alone.
         for (int i = 0; i < 63; ++i) m.bytes(1, polyvec_container(std::uint32_t(i)));
         m.bytes(1, polyvec_container(0));
         p.rings = {m.take()};
       },
       "duplicate murok ring member"},
      {"member sent as varint", [](ArtifactParts& p) { p.rings = {Message().varint(1, 5).take()}; },
       "bad murok commitment member wire type"},
      {"three inputs",
       [](ArtifactParts& p) {
         p.rings = {ring_set(1), ring_set(2), ring_set(3)};
         p.tags = {polyvec_container(1), polyvec_container(2), polyvec_container(3)};
         // Rings, linking tags and the header's count must move together: all three say 3 here,
         // which shows that more than one input is accepted.
         p.header_bytes = header({.input_count = 3});
       },
       "<ok>"},
      {"two rings for three inputs",
       [](ArtifactParts& p) {
         // Two rings against three tags and a header count of 3. The tags agree with the header,
         // so the refusal comes from the comparison with the rings.
         p.rings = {ring_set(1), ring_set(2)};
         p.tags = {polyvec_container(1), polyvec_container(2), polyvec_container(3)};
         p.header_bytes = header({.input_count = 3});
       },
       "murok input count mismatch"},
      {"two outputs, header says one", [](ArtifactParts& p) { p.outputs.push_back(output_note(2)); },
       "murok output count mismatch"},
      {"linking tag with two vectors",
       [](ArtifactParts& p) { p.tags = {Message().raw(polyvec_container(1)).raw(polyvec_container(2)).take()}; },
       "bad murok linking tag polyvec count"},
      {"linking tag vector as varint", [](ArtifactParts& p) { p.tags = {Message().varint(1, 3).take()}; },
       "bad murok linking tag polyvec wire"},
      {"empty vector", [](ArtifactParts& p) { p.tags = {Message().bytes(1, {}).take()}; }, "empty murok polyvec"},
      {"polynomial sent as varint", [](ArtifactParts& p) { p.tags = {Message().bytes(1, Message().varint(1, 1).take()).take()}; },
       "bad murok poly wire"},
      {"ring member with two vectors",
       [](ArtifactParts& p) {
         Message m;
         m.bytes(1, Message().raw(polyvec_container(1)).raw(polyvec_container(2)).take());
         // The 63 well-formed members bring the set to 64, which leaves the first member, with its
         // two vectors, as the only thing wrong.
         for (std::uint32_t i = 1; i < 64; ++i) m.bytes(1, polyvec_container(1000 + i));
         p.rings = {m.take()};
       },
       "bad murok commitment polyvec count"},
  });
}

// Wraps one polynomial in a vector and the vector in a container, the form of a linking tag. A tag
// is the shortest way to the polynomial checks, since a ring would need 63 further members.
Bytes tag_with_poly(const Bytes& poly) { return Message().bytes(1, polyvec({poly})).take(); }

TEST(ArtifactSummary, Polynomials) {
  // Returns an edit that holds its own copy of the polynomial, because the edit runs later, when
  // the argument passed here is gone.
  const auto with_poly = [](Bytes poly) {
    return [poly](ArtifactParts& p) { p.tags = {tag_with_poly(poly)}; };
  };
  // Sets domain and head flag independently. The rows below show which pairs belong together:
  // domain 2 needs flag 1 and is refused with flag 0, while domain 1 is refused with flag 1.
  auto q28_head = [](std::uint32_t domain, std::uint8_t flag) {
    return Message().varint(1, domain).bytes(3, q28_bytes(coefficients(1), flag)).take();
  };
  Bytes q28_last_too_big = q28_bytes(coefficients(1), 0);
  // Index 899 is the last byte of the encoding; a row below shows that 899 bytes are too few. With
  // the excess at the very end, a range check that stopped one coefficient early would let it
  // through.
  q28_last_too_big[899] = 0xFF;  // top bits of coefficient 255
  // Both encodings are tested on each side of the range limit: a coefficient of kQ - 1 is accepted
  // and kQ is refused. The two encodings have separate error texts, so each range check is covered
  // on its own.
  run_parts_cases({
      {"q28 top coefficient", with_poly(poly_q28(1, coefficients(kQ - 1))), "<ok>"},
      {"raw top coefficient", with_poly(poly_raw(2, coefficients(kQ - 1))), "<ok>"},
      {"q28 coefficient q", with_poly(poly_q28(1, coefficients(kQ))), "murok q28 poly coeff out of range"},
      {"raw coefficient q", with_poly(poly_raw(1, coefficients(kQ))), "murok poly coeff out of range"},
      {"q28 last coefficient", with_poly(Message().varint(1, 1).bytes(3, q28_last_too_big).take()),
       "murok q28 poly coeff out of range"},
      {"ntt domain, head 0", with_poly(q28_head(2, 0)), "bad murok q28 poly header"},
      {"coefficient domain, head 1", with_poly(q28_head(1, 1)), "bad murok q28 poly header"},
      {"ntt domain, head 1", with_poly(q28_head(2, 1)), "<ok>"},
      {"q28 length", with_poly(Message().varint(1, 1).bytes(3, Bytes(899, 0)).take()), "bad murok q28 poly length"},
      {"raw length", with_poly(Message().varint(1, 1).bytes(2, Bytes(1020, 0)).take()), "bad murok poly coeff length"},
      {"no coefficients", with_poly(Message().varint(1, 1).take()), "bad murok poly coeff length"},
      {"both encodings",
       with_poly(Message().varint(1, 1).bytes(2, raw_coeff_bytes(coefficients(1))).bytes(3, q28_bytes(coefficients(1), 0)).take()),
       "murok poly has multiple coefficient encodings"},
      {"domain 3", with_poly(Message().varint(1, 3).bytes(3, q28_bytes(coefficients(1), 0)).take()), "bad murok poly domain"},
      {"no domain", with_poly(Message().bytes(3, q28_bytes(coefficients(1), 0)).take()), "bad murok poly domain"},
  });
}

TEST(ArtifactSummary, HeaderOutputsAndFee) {
  // Builds a note that lacks the one field whose number is given. The other fields are still
  // there, so the expected error can only speak of the missing one. Fields 8 and 9 share one error
  // text.
  const auto note_without = [](std::uint32_t skip) {
    Message m;
    if (skip != 2) m.bytes(2, polyvec_container(7));
    if (skip != 6) m.varint(6, 1);
    // The reader demands this length of field 7, so leaving the field out is reported as a bad
    // length and not as a missing field.
    if (skip != 7) m.bytes(7, Bytes(1088, 1));
    if (skip != 8) m.bytes(8, Bytes(5, 1));
    if (skip != 9) m.bytes(9, Bytes(5, 1));
    return m.take();
  };
  // The default header's fee is 1000, so a fee block of 999 is refused, while no fee block at all
  // is accepted because there is nothing to compare. In the last two rows field 4 is appended
  // behind the complete header, out of order; the error still names the value inside it, so the
  // wrapper is read before the header's own form is judged.
  run_parts_cases({
      {"version 2", [](ArtifactParts& p) { p.header_bytes = header({.version = 2}); }, "unsupported murok artifact version"},
      {"empty header", [](ArtifactParts& p) { p.header_bytes = {}; }, "missing murok header"},
      {"header without version", [](ArtifactParts& p) { p.header_bytes = Message().varint(3, 19).take(); },
       "unsupported murok artifact version"},
      {"parameter set 1", [](ArtifactParts& p) { p.header_bytes = header({.parameter_set = 1}); },
       "unsupported murok v19-only parameter set"},
      {"ring size 32", [](ArtifactParts& p) { p.header_bytes = header({.ring_size = 32}); }, "unsupported murok ring size"},
      {"proof system 100", [](ArtifactParts& p) { p.header_bytes = header({.proof_system = 100}); },
       "unsupported murok proof system"},
      {"fee differs from fee block", [](ArtifactParts& p) { p.fee = fee_block(999); }, "murok fee block/header mismatch"},
      {"no fee block", [](ArtifactParts& p) { p.fee.reset(); }, "<ok>"},
      {"fee block without amount", [](ArtifactParts& p) { p.fee = Message().varint(4, 1).take(); }, "missing murok fee amount"},
      {"blinded fee", [](ArtifactParts& p) { p.fee = Message().varint(1, 1000).varint(4, 0).take(); },
       "murok fee block must be unblinded"},
      {"flag 1 then 0", [](ArtifactParts& p) { p.fee = Message().varint(1, 1000).varint(4, 1).varint(4, 0).take(); },
       "duplicate murok fee block field 4"},
      {"no compact proof", [](ArtifactParts& p) { p.compact = {}; }, "missing murok compact proof"},
      {"zero digest", [](ArtifactParts& p) { p.digest = Bytes(32, 0); }, "missing murok artifact digest"},
      {"short digest", [](ArtifactParts& p) { p.digest = Bytes(31, 1); }, "bad murok artifact digest length"},
      {"no size profile", [](ArtifactParts& p) { p.with_profile = false; }, "missing murok artifact size profile"},
      {"note without commitment", [&](ArtifactParts& p) { p.outputs = {note_without(2)}; }, "missing output commitment"},
      {"note without scheme", [&](ArtifactParts& p) { p.outputs = {note_without(6)}; },
       "murok consensus requires ML-KEM output notes"},
      {"note without ciphertext", [&](ArtifactParts& p) { p.outputs = {note_without(7)}; }, "bad ML-KEM encapsulation length"},
      {"note without payload", [&](ArtifactParts& p) { p.outputs = {note_without(8)}; },
       "missing encrypted output payload/context"},
      {"note without context", [&](ArtifactParts& p) { p.outputs = {note_without(9)}; },
       "missing encrypted output payload/context"},
      {"scheme as bytes", [](ArtifactParts& p) { p.outputs = {Message().bytes(6, {}).take()}; },
       "bad output encryption scheme wire"},
      {"commitment as varint", [](ArtifactParts& p) { p.outputs = {Message().varint(2, 1).take()}; },
       "bad output commitment wire"},
      {"crs id sent as varint",
       [](ArtifactParts& p) { p.header_bytes = Message().raw(header({})).bytes(4, Message().varint(1, 5).take()).take(); },
       "bad fixed32 value wire"},
      {"crs id of 31 bytes",
       [](ArtifactParts& p) { p.header_bytes = Message().raw(header({})).bytes(4, Message().bytes(1, Bytes(31, 1)).take()).take(); },
       "bad fixed32 value length"},
  });
}

TEST(ArtifactSummary, SizeProfileMustBeCanonicalAndExact) {
  using Values = std::vector<std::uint64_t>;
  // Three outcomes are kept apart here: a profile that cannot be read, one that reads well but is
  // not in the library's form, and one that claims a wrong length for itself. The raw length is
  // compared before the encoding, so the rewritten profiles must state their own length correctly
  // to reach the error they expect.
  run_parts_cases({
      {"fields in reverse order",
       [](ArtifactParts& p) {
         // Replaces the writer of the profile. It is handed the 14 values in field order, so v[i -
         // 1] belongs to field i.
         p.write_profile = [](const Values& v) {
           Message m;
           // The unsigned counter ends at 0, where i >= 1 fails, so it never wraps around.
           for (std::uint32_t i = 14; i >= 1; --i) m.varint(i, v[i - 1]);
           return m.take();
         };
       },
       "non-canonical murok size profile encoding"},
      {"zero member left out",
       [](ArtifactParts& p) {
         // Dropping the native proof makes its byte count zero, which gives the writer below a
         // zero member to leave out. The canonical form writes zeros too.
         p.native = {};
         p.write_profile = [](const Values& v) {
           Message m;
           for (std::uint32_t i = 1; i <= 14; ++i) {
             if (v[i - 1] != 0) m.varint(i, v[i - 1]);
           }
           return m.take();
         };
       },
       "non-canonical murok size profile encoding"},
      {"redundant varint byte",
       [](ArtifactParts& p) {
         p.write_profile = [](const Values& v) {
           // The first three bytes are field 1 with value 1 spread over two varint bytes, placed
           // ahead of the full canonical profile. The expected text is that of the re-encoding
           // comparison, so the profile's reader lets these bytes pass and the comparison has to
           // catch them.
           return Message().raw(Bytes{0x08, 0x81, 0x00}).raw(ArtifactParts::canonical_profile(v)).take();
         };
       },
       "non-canonical murok size profile encoding"},
      {"field sent as bytes",
       [](ArtifactParts& p) {
         // Field 15 lies beyond the 14 members, yet its wire type is checked all the same.
         p.write_profile = [](const Values& v) { return Message().raw(ArtifactParts::canonical_profile(v)).bytes(15, {}).take(); };
       },
       "bad murok size profile field wire"},
      {"schema 2", [](ArtifactParts& p) { p.profile_overrides = {{1, 2}}; }, "unsupported murok artifact size profile schema"},
      {"own length wrong", [](ArtifactParts& p) { p.profile_overrides = {{14, 5}}; },
       "murok size profile raw length mismatch"},
  });

  ArtifactParts parts;
  const Bytes good = parts.build();
  // Field 2 is the artifact's length. One more normally fits in the same number of varint bytes,
  // so the artifact keeps good.size() bytes and the expected side of the message reports that
  // number.
  parts.profile_overrides = {{2, good.size() + 1}};
  const std::string error = error_of(parts.build());
  // The doubled brace is fmt's escape for a single one. The text stops at the third member's name,
  // so the test does not depend on the sizes that follow.
  const std::string got = fmt::format("got={{SchemaVersion:1 ArtifactBytes:{} PublicPreimageBytes:", good.size() + 1);
  const std::string expected = fmt::format("expected={{SchemaVersion:1 ArtifactBytes:{} PublicPreimageBytes:", good.size());
  // Searching backwards from position 0 can match only at the start, so this asks whether the
  // error begins with the text.
  EXPECT_EQ(error.rfind("murok artifact size profile mismatch: " + got, 0), 0u) << error;
  // The leading space makes sure that the second record is a separate word after the first.
  EXPECT_NE(error.find(" " + expected), std::string::npos) << error;
}

TEST(ArtifactSummary, FormatsProfileAsRecord) {
  MurokArtifactSizeProfile p;
  p.schema_version = 1;
  p.artifact_bytes = 2;
  // 28 is the true encoded length of this record, which the last line of the test confirms.
  p.size_profile_bytes = 28;
  EXPECT_EQ(format_murok_artifact_size_profile(p),
            "{SchemaVersion:1 ArtifactBytes:2 PublicPreimageBytes:0 CompactProofBytes:0 NativeProofBytes:0 "
            "ExtraPublicDataBytes:0 ActionCommitmentBytes:0 InputRingsBytes:0 LinkingTagsBytes:0 OutputsBytes:0 "
            "FeeBlockBytes:0 HeaderBytes:0 ArtifactDigestBytes:0 SizeProfileBytes:28}");
  // Each of the 14 members takes one key byte and one value byte, 28 in all. The eleven members
  // left at zero are counted too, so this fails if zeros are no longer written.
  EXPECT_EQ(encode_murok_artifact_size_profile(p).size(), 28u);
}

// The artifact's byte form is fixed: any other form of the same values would change the
// transaction id without touching what the proof covers, and a reader that merges or skips could
// read other values than the library does.
TEST(ArtifactSummary, RefusesEveryNonCanonicalForm) {
  // The unedited parts, parsed after the table. Their acceptance shows that the refusals come from
  // the edits and not from defaults that are broken themselves.
  const ArtifactParts base;
  // Returns an edit that puts the given bytes behind the complete artifact, so whatever they do
  // wrong is met after all regular fields have been read.
  const auto appended = [](Bytes extra) { return [extra](ArtifactParts& p) { p.appended = extra; }; };
  // Unknown and repeated fields are refused while reading. The row with an empty field 40 passes
  // reading and the size profile, which must therefore count the appended bytes, and falls only at
  // the final comparison. In the varint rows C2 82 00 is key 322, field 40, whose minimal form is
  // C2 02; 9A 06 is field 99 and A0 06 is field 100. Both numbers are unknown, so the varint error
  // comes before the lookup.
  run_parts_cases({
      {"unknown varint field 99", appended(Message().varint(99, 1).take()), "unknown murok artifact field 99"},
      {"unknown bytes field 99", appended(Message().bytes(99, Bytes(3, 1)).take()), "unknown murok artifact field 99"},
      {"unknown fixed32 field 15", appended(Bytes{15 << 3 | 5, 0, 0, 0, 0}), "unknown murok artifact field 15"},
      {"second header", appended(Message().bytes(1, header({.fee = 5})).take()), "duplicate murok artifact field 1"},
      {"second fee block", appended(Message().bytes(21, fee_block(1000)).take()), "duplicate murok artifact field 21"},
      {"second compact proof", appended(Message().bytes(30, Bytes(3, 1)).take()), "duplicate murok artifact field 30"},
      {"second native proof", appended(Message().bytes(32, Bytes(3, 1)).take()), "duplicate murok artifact field 32"},
      {"second extra data", appended(Message().bytes(40, Bytes(3, 1)).take()), "duplicate murok artifact field 40"},
      {"second action commitment", appended(Message().bytes(41, Bytes(3, 1)).take()), "duplicate murok artifact field 41"},
      {"second digest", appended(Message().bytes(50, Bytes(32, 1)).take()), "duplicate murok artifact field 50"},
      {"second size profile", appended(Message().bytes(51, Bytes{8, 1}).take()), "duplicate murok artifact field 51"},
      {"empty extra data written", [](ArtifactParts& p) { p.extra = {}; p.appended = Message().bytes(40, {}).take(); },
       "non-canonical murok artifact"},
      {"compact proof first", [](ArtifactParts& p) { p.compact_first = true; }, "non-canonical murok artifact"},
      {"non-minimal key", appended(Bytes{0xC2, 0x82, 0x00}), "non-minimal protobuf varint"},
      {"non-minimal length", appended(Bytes{0x9A, 0x06, 0x80, 0x00}), "non-minimal protobuf varint"},
      {"non-minimal value", appended(Bytes{0xA0, 0x06, 0x81, 0x00}), "non-minimal protobuf varint"},
      {"field number beyond 2^29",
       appended(Bytes{0x8A, 0x80, 0x80, 0x80, 0x10, 0x00}),  // field 2^29 + 1, wire type 2
       "protobuf field number out of range"},
      {"header fee twice",
       [](ArtifactParts& p) { p.header_bytes = Message().raw(header({})).varint(10, 7).take(); },
       "duplicate murok header field 10"},
      {"header varint not minimal",
       [](ArtifactParts& p) {
         const Bytes canonical = header({});  // one vector: both iterators must come from it
         // The canonical header opens with 08 01. Those two bytes are dropped and 08 81 00 takes
         // their place, which is the same value 1 with a needless second varint byte.
         p.header_bytes = Message().raw(Bytes{0x08, 0x81, 0x00}).raw(Bytes(canonical.begin() + 2, canonical.end())).take();
       },
       "non-minimal protobuf varint"},
      {"crs id value twice",
       [](ArtifactParts& p) {
         // The wrapper appended here holds two different values under its field 1. Taking either
         // of them would mean choosing for the sender, so the repetition itself is the error.
         p.header_bytes = Message().raw(header({})).bytes(4, Message().bytes(1, Bytes(32, 1)).bytes(1, Bytes(32, 2)).take()).take();
       },
       "duplicate murok fixed32 value field 1"},
      {"note commitment twice",
       [](ArtifactParts& p) { p.outputs = {Message().raw(output_note(1)).bytes(2, polyvec_container(3)).take()}; },
       "duplicate murok output field 2"},
      {"poly domain twice",
       [](ArtifactParts& p) { p.tags = {tag_with_poly(Message().raw(poly_q28(1, coefficients(1))).varint(1, 1).take())}; },
       "duplicate murok poly field 1"},
      // A field number above 2^32 that a reader keeping its low 32 bits would take for field 1.
      {"header field 2^32 + 1",
       [](ArtifactParts& p) {
         // The six key bytes decode to 2^35 + 8, which is field 2^32 + 1 with wire type 0; the
         // final byte is the value 1.
         p.header_bytes = Message().raw(header({})).raw(Bytes{0x88, 0x80, 0x80, 0x80, 0x80, 0x01, 0x01}).take();
       },
       "protobuf field number out of range"},
  });
  EXPECT_EQ(error_of(base.build()), "<ok>");
}

// Every nested message, too, must be the one byte form the library writes: re-encoding what was
// read gives the bytes back. Otherwise a relay could re-encode a transaction into a new id (and a
// new public input hash) without touching any value.
TEST(ArtifactSummary, RefusesNonCanonicalNestedMessages) {
  const Bytes note = output_note(1);
  // Builds a complete note with the given asset field either first, where it belongs, or last. One
  // helper thus serves both the row on order and the row on a malformed asset id.
  const auto note_fields = [](bool asset_first, Bytes asset) {
    Message m;
    if (asset_first) m.bytes(1, asset);
    m.bytes(2, polyvec_container(500001)).varint(6, 1).bytes(7, Bytes(1088, 1)).bytes(8, Bytes(48, 0xE1));
    m.bytes(9, Bytes(32, 0xC7));
    if (!asset_first) m.bytes(1, asset);
    return m.take();
  };
  // The wallet's fee block: its commitment holds two polynomials in the raw coefficient form.
  const Bytes raw_commitment =
      Message().bytes(1, polyvec({poly_raw(1, coefficients(3)), poly_raw(1, coefficients(4))})).take();
  // The amount stays at the header's 1000 and the flag at 1, so only the commitment passed in can
  // cause a refusal.
  const auto fee_with = [](ByteSpan commitment) {
    return Message().varint(1, 1000).bytes(2, commitment).varint(4, 1).take();
  };
  // Fills a ring up to 64 with the well-formed members 1001 to 1063, so the count is right and
  // only the first member is on trial.
  const auto ring_with_first = [](Bytes member) {
    Message m;
    m.bytes(1, member);
    for (std::uint32_t i = 1; i < 64; ++i) m.bytes(1, polyvec_container(1000 + i));
    return m.take();
  };
  // A bare vector, not yet in its container, so that a row can add a stray field inside the vector
  // instead of beside it.
  const Bytes vector = polyvec({poly_q28(1, coefficients(1, 1)), poly_q28(1, coefficients(1, 2))});
  // The default header with field 4 (the CRS id) holding `wrapper`, in its place after fields 1 to 3.
  const auto with_crs_id = [](Bytes wrapper) {
    return [wrapper](ArtifactParts& p) {
      const Bytes canonical = header({});
      Message m;
      // Fields 1 to 3 of the default header take two bytes each, so offset 6 is where field 4
      // belongs. With the field in its proper place, a refusal is due to the wrapper and not to
      // the order.
      m.raw(Bytes(canonical.begin(), canonical.begin() + 6)).bytes(4, wrapper);
      p.header_bytes = m.raw(Bytes(canonical.begin() + 6, canonical.end())).take();
    };
  };
  // Each row reads to plausible values, or nearly so, and differs from the library's bytes in one
  // respect. The error names the message at fault, which shows that the check is made at that
  // level: a stray field in a ring member is reported for the commitment, and one in the vector
  // inside it for the polyvec.
  run_parts_cases({
      // Header.
      {"header with an extra field", [](ArtifactParts& p) { p.header_bytes = Message().raw(header({})).varint(12, 0).take(); },
       "non-canonical murok header"},
      {"header fields reordered",
       [](ArtifactParts& p) {
         const Bytes canonical = header({.network_id = 7});  // 08 01 10 07 18 13 ...: swap fields 2 and 3
         Bytes swapped = canonical;
         // Exchanges bytes 2 and 3 with bytes 4 and 5, which gives 08 01 18 13 10 07: the same
         // values with field 3 before field 2.
         std::swap_ranges(swapped.begin() + 2, swapped.begin() + 4, swapped.begin() + 4);
         p.header_bytes = swapped;
       },
       "non-canonical murok header"},
      {"header zero value left out",
       [](ArtifactParts& p) {
         const Bytes canonical = header({});  // value5 = 0 is written as 28 00, right after 18 13
         Bytes without(canonical.begin(), canonical.begin() + 6);
         // Resuming at offset 8 skips the two bytes 28 00. A reader would still take the absent
         // value as 0, so only the comparison of bytes can tell the two headers apart.
         without.insert(without.end(), canonical.begin() + 8, canonical.end());
         p.header_bytes = without;
       },
       "non-canonical murok header"},
      {"header network id above 32 bits",
       [](ArtifactParts& p) {
         const Bytes canonical = header({});
         Message m;
         m.varint(1, 1).varint(2, (std::uint64_t{1} << 32) + 0);  // reads as network 0
         // Offset 4 skips the canonical fields 1 and 2, which were written anew above. Writing
         // network 0 back gives 10 00 and not the longer varint, so the header fails its own
         // comparison.
         p.header_bytes = m.raw(Bytes(canonical.begin() + 4, canonical.end())).take();
       },
       "non-canonical murok header"},
      {"empty crs id wrapper", with_crs_id({}), "non-canonical murok header"},
      // Fixed32Value.
      {"crs id wrapper with an extra field", with_crs_id(Message().bytes(1, Bytes(32, 0x11)).varint(2, 0).take()),
       "non-canonical murok fixed32 value"},
      {"crs id wrapper without its value", with_crs_id(Message().bytes(1, {}).take()),
       "non-canonical murok fixed32 value"},
      // Ring set, commitment, vector and polynomial.
      {"ring set with an extra field", [](ArtifactParts& p) { p.rings = {Message().raw(ring_set(1)).varint(2, 0).take()}; },
       "non-canonical murok ring"},
      {"ring member with an extra field",
       [&](ArtifactParts& p) { p.rings = {ring_with_first(Message().raw(polyvec_container(1000)).varint(2, 0).take())}; },
       "non-canonical murok commitment"},
      {"vector with an extra field",
       [&](ArtifactParts& p) { p.rings = {ring_with_first(Message().bytes(1, Message().raw(vector).varint(2, 0).take()).take())}; },
       "non-canonical murok polyvec"},
      {"poly fields reordered",
       [](ArtifactParts& p) {
         // Field 3 ahead of field 1: both values are valid, and the order alone is wrong.
         p.tags = {tag_with_poly(Message().bytes(3, q28_bytes(coefficients(1), 0)).varint(1, 1).take())};
       },
       "non-canonical murok poly"},
      {"poly with an empty raw field",
       [](ArtifactParts& p) {
         // The empty field 2 does not count as a second coefficient encoding, so the row ends in
         // the canonical error and not in the one for multiple encodings.
         p.tags = {tag_with_poly(Message().varint(1, 1).bytes(2, {}).bytes(3, q28_bytes(coefficients(1), 0)).take())};
       },
       "non-canonical murok poly"},
      {"poly with an extra field",
       [](ArtifactParts& p) {
         p.tags = {tag_with_poly(Message().raw(poly_q28(1, coefficients(1))).varint(4, 0).take())};
       },
       "non-canonical murok poly"},
      {"poly domain above 32 bits",
       [](ArtifactParts& p) {
         // The low 32 bits are 1, a valid domain. The refusal shows that the domain is judged
         // before any narrowing could turn it into 1.
         p.tags = {tag_with_poly(
             Message().varint(1, (std::uint64_t{1} << 32) + 1).bytes(3, q28_bytes(coefficients(1), 0)).take())};
       },
       "bad murok poly domain"},
      {"linking tag with an extra field",
       [](ArtifactParts& p) { p.tags = {Message().raw(polyvec_container(900001)).varint(2, 0).take()}; },
       "non-canonical murok linking tag"},
      // Output note.
      {"note with an extra field", [&](ArtifactParts& p) { p.outputs = {Message().raw(note).varint(3, 0).take()}; },
       "non-canonical murok output"},
      {"note fields reordered", [&](ArtifactParts& p) { p.outputs = {note_fields(false, fixed32(0))}; },
       "non-canonical murok output"},
      {"note asset id of 31 bytes", [&](ArtifactParts& p) { p.outputs = {note_fields(true, Message().bytes(1, Bytes(31, 0)).take())}; },
       "bad fixed32 value length"},
      {"note asset id as varint",
       [&](ArtifactParts& p) {
         Message m;
         // The first field of the note is one key byte, one length byte and 34 bytes of content,
         // 36 in all. It is replaced by a varint 0 under the same number.
         m.varint(1, 0).raw(Bytes(note.begin() + 36, note.end()));  // the note after its 36-byte field 1
         p.outputs = {m.take()};
       },
       "non-canonical murok output"},
      // Fee block.
      {"fee block with the wallet's commitment", [&](ArtifactParts& p) { p.fee = fee_with(raw_commitment); }, "<ok>"},
      {"fee commitment bytes", [&](ArtifactParts& p) { p.fee = fee_with(Message().varint(1, 5).take()); },
       "bad murok commitment polyvec wire"},
      {"fee commitment with an extra field",
       [&](ArtifactParts& p) { p.fee = fee_with(Message().raw(raw_commitment).varint(2, 0).take()); },
       "non-canonical murok commitment"},
      {"fee block with an extra field", [](ArtifactParts& p) { p.fee = Message().raw(fee_block(1000)).varint(5, 0).take(); },
       "non-canonical murok fee block"},
      {"fee block without its commitment field",
       [](ArtifactParts& p) { p.fee = Message().varint(1, 1000).varint(4, 1).take(); }, "non-canonical murok fee block"},
      {"fee block flag 2", [](ArtifactParts& p) { p.fee = Message().varint(1, 1000).bytes(2, {}).varint(4, 2).take(); },
       "non-canonical murok fee block"},
  });
}

TEST(ArtifactSummary, PublicPreimageIsTheArtifactWithoutProofAndDigest) {
  ArtifactParts parts;
  const Bytes artifact = parts.build();
  auto s = parse_murok_artifact_summary(artifact);
  ASSERT_TRUE(s) << s.error().message();
  const Bytes preimage = build_murok_artifact_public_preimage(*s);
  // The compact proof and the digest close the artifact, so cutting off their encoded lengths must
  // leave the public part. The digest field takes 35 bytes: two for key 402, one for the length
  // and 32 for the value.
  const std::size_t tail = ArtifactParts::field_length(30, parts.compact.size()) + ArtifactParts::field_length(50, 32);
  EXPECT_EQ(preimage, Bytes(artifact.begin(), artifact.end() - std::ptrdiff_t(tail)));
  // The profile's own entry is part of the preimage it measures, so the two sizes agree only if
  // that entry is counted.
  EXPECT_EQ(s->size_profile.public_preimage_bytes, preimage.size());

  // Without the optional sections: header, ring, tag, output and profile only.
  ArtifactParts bare;
  bare.fee.reset();
  // Empty parts are left out of the artifact altogether; an optional field written with length
  // zero would be refused.
  bare.native = bare.extra = bare.action = {};
  auto b = parse_murok_artifact_summary(bare.build());
  ASSERT_TRUE(b) << b.error().message();
  Message want;
  want.bytes(1, bare.header_bytes).bytes(10, bare.rings[0]).bytes(11, bare.tags[0]).bytes(20, bare.outputs[0]);
  // The profile's bytes are taken from the parsed summary because they are worked out during the
  // build and are not a part the test sets.
  want.bytes(51, b->size_profile_raw);
  EXPECT_EQ(build_murok_artifact_public_preimage(*b), want.take());
}

TEST(OutputCommitmentHashes, AddsTheRawCommitmentDigestWhenItDiffers) {
  const Bytes note = output_note(4);
  auto parsed = parse_murok_encrypted_output(note);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // The stored commitment is already the digest of the raw one inside the note, so the list holds
  // it once and not twice.
  EXPECT_EQ(murok_output_commitment_hashes(parsed->out), std::vector<Hash32>{parsed->out.commitment});

  TxOutMurokNative other = parsed->out;
  // Only the stored digest changes while the note stays as it was. The list must then give the
  // stored digest first and the one derived from the note second.
  other.commitment = Hash32{};
  EXPECT_EQ(murok_output_commitment_hashes(other), (std::vector<Hash32>{Hash32{}, parsed->out.commitment}));

  TxOutMurokNative no_raw;
  // A note with nothing but field 6 has no raw commitment. That is not an error: the extraction
  // succeeds with an empty optional, and the list keeps the stored digest alone.
  no_raw.ecdh_info = Message().varint(6, 1).take();
  EXPECT_EQ(murok_output_commitment_hashes(no_raw), std::vector<Hash32>{Hash32{}});
  auto extracted = extract_murok_output_raw_commitment(no_raw.ecdh_info);
  ASSERT_TRUE(extracted);
  EXPECT_FALSE(extracted->has_value());

  // An unreadable raw commitment is an error of the extraction and leaves the list at one digest.
  TxOutMurokNative bad_raw;
  // Field 2 comes first as a varint, with the complete note behind it. The readable commitment
  // further on must not make up for the bad one.
  bad_raw.ecdh_info = Message().varint(2, 1).raw(note).take();
  auto refused = extract_murok_output_raw_commitment(bad_raw.ecdh_info);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "bad murok output commitment wire");
  EXPECT_EQ(murok_output_commitment_hashes(bad_raw), std::vector<Hash32>{Hash32{}});
}

}  // namespace
}  // namespace tarvel::muroknative
