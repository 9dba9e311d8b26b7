// Client output records: their conversion to wire outputs, and the canonical ring test and count
// over minted notes and notes whose commitment the length gate or the library refuses.
#include "tarvel/companion/output_records.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/strings.h"
#include "tarvel/companion/minted_outputs_test_support.h"
#include "tarvel/wallet/builder/builder_test_support.h"

namespace tarvel::companion {
namespace {

using testing::minted;
using testing::placed;

// The text is 64 digits, lower case in its first half and upper case in its second, so matching
// the lowered form proves that both cases are read. The fields carry different blanks: a space and
// a newline, none, a tab, and a space on each side.
TEST(OutputRecords, ConversionTrimsReadsEitherCaseAndNamesTheFirstBadMember) {
  const std::string hash = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  const ClientOutputRecord good{.gidx = 4, .height = 9, .txid = " " + hash + "\n", .vout = 1,
                                .one_time_pub = hash, .commitment = "\t" + hash, .ecdh_info = " 0A0b "};
  auto wire = to_wire_output(good);
  ASSERT_TRUE(wire) << wire.error().message();
  EXPECT_EQ(common::to_hex(wire->txid), common::to_lower(hash));
  EXPECT_EQ(common::to_hex(wire->output.one_time_pub), common::to_lower(hash));
  EXPECT_EQ(common::to_hex(wire->output.commitment), common::to_lower(hash));
  EXPECT_EQ(wire->output.ecdh_info, (common::Bytes{0x0a, 0x0b}));

  // Each case starts from a fresh copy of the good record, so the reported fault can come only
  // from the change made to it. One case breaks both txid and commitment to pin the order of the
  // reads.
  const auto with = [&](auto change) {
    ClientOutputRecord record = good;
    change(record);
    return record;
  };
  const struct {
    ClientOutputRecord record;
    std::string_view error;  // "" converts
  } cases[] = {
      {with([&](auto& r) { r.txid = hash.substr(2); }), "bad txid"},  // 62 digits
      {with([&](auto& r) { r.txid = hash + "00"; }), "bad txid"},
      {with([&](auto& r) { r.txid = "x" + hash.substr(1); r.commitment = ""; }), "bad txid"},  // the first fault
      {with([&](auto& r) { r.one_time_pub = ""; }), "bad one_time_pub"},
      {with([&](auto& r) { r.commitment = hash.substr(1) + "g"; }), "bad commitment"},
      {with([&](auto& r) { r.ecdh_info = "abc"; }), "bad ecdh_info"},
      {with([&](auto& r) { r.ecdh_info = "not hex"; }), "bad ecdh_info"},
      {with([&](auto& r) { r.ecdh_info = "  "; }), ""},  // an empty note
  };
  for (const auto& c : cases) {
    const auto converted = to_wire_output(c.record);
    // One comparison covers both outcomes: a record that converts when it should not gives an
    // empty message in place of the expected error.
    EXPECT_EQ(converted ? "" : converted.error().message(), c.error) << c.record.txid << " " << c.record.ecdh_info;
  }
}

// Notes of every kind, with the library's check recording what it was shown.
std::vector<std::size_t> shown;
// CommitmentCheck is a plain function pointer, which a capturing lambda cannot become, so the
// sizes go to a namespace-level vector. It grows with each call and has to be cleared before each
// measurement.
common::Status recording_check(common::ByteSpan commitment) {
  shown.push_back(commitment.size());
  return murokffi::validate_membership_commitment_v19(commitment);
}

// The other fields stay those of a minted output, so the record converts and only the note decides
// the result.
ClientOutputRecord with_note(common::ByteSpan note, std::uint64_t gidx) {
  ClientOutputRecord record = placed(minted().foreign[0], gidx);
  record.ecdh_info = common::to_hex(note);
  return record;
}

TEST(OutputRecords, TheCanonicalRingTestGatesByParseAndLengthBeforeTheLibraryDecides) {
  const ClientOutputRecord canonical = placed(minted().foreign[0], 1);
  ClientOutputRecord not_converting = placed(canonical, 2);
  // The note is left intact, so a refusal here must come from the conversion, even though the ring
  // test never uses this field.
  not_converting.commitment = "zz";
  const ClientOutputRecord empty_note = with_note({}, 3);
  const ClientOutputRecord not_a_note = with_note(common::Bytes{1, 2, 3}, 4);
  // One byte short of the 1819 that a canonical note holds, so the length gate stops it; the next
  // record has the right length and reaches the library, which refuses its filler bytes.
  const ClientOutputRecord short_commitment = with_note(wallet::testing::note_with(common::Bytes(1818, 5)), 5);
  const ClientOutputRecord refused_commitment = with_note(wallet::testing::note_with(common::Bytes(1819, 5)), 6);
  const struct {
    const ClientOutputRecord* record;
    bool canonical;
    std::vector<std::size_t> shown;
  } cases[] = {
      {&canonical, true, {1819}},          {&not_converting, false, {}},  {&empty_note, false, {}},
      {&not_a_note, false, {}},            {&short_commitment, false, {}}, {&refused_commitment, false, {1819}},
  };
  // The recorded sizes tell the refusals apart: an empty list means an earlier gate ended the
  // test, while a lone 1819 with a false result means the library said no.
  for (const auto& c : cases) {
    shown.clear();
    EXPECT_EQ(output_record_canonical_ring_commitment(*c.record, recording_check), c.canonical) << c.record->gidx;
    EXPECT_EQ(shown, c.shown) << c.record->gidx;
  }

  // The first record of an index decides; a later one is never looked at.
  const std::vector<ClientOutputRecord> records{
      placed(canonical, 10), placed(refused_commitment, 10),  // counted
      placed(refused_commitment, 11), placed(canonical, 11),  // not counted, nor looked at
      placed(canonical, 12), placed(canonical, 12),           // once
      placed(short_commitment, 13),
  };
  shown.clear();
  // Of the four indexes, 10 and 12 pass, 11 fails in the library and 13 fails on length. That
  // makes a count of 2 but three calls of the check, one each for 10, 11 and 12.
  EXPECT_EQ(canonical_ring_output_count(records, recording_check), 2u);
  EXPECT_EQ(shown, (std::vector<std::size_t>{1819, 1819, 1819}));
  EXPECT_EQ(canonical_ring_output_count(records), 2u);
  EXPECT_EQ(canonical_ring_output_count({}), 0u);
}

}  // namespace
}  // namespace tarvel::companion
