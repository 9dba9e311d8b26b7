/*
 * Pins the stored layouts to bytes written by hand, then checks that damaged input is refused with
 * the expected message. The known answers compare both directions, so a matching mistake in
 * encoder and decoder would still show. The refusal tables mostly alter one thing in a valid
 * record, so that a particular check is the one that answers.
 */
#include "tarvel/state/chainstate/records.h"

#include <string>

#include <gtest/gtest.h>

#include "common/hex.h"

namespace tarvel::chainstate {
namespace {

using common::Bytes;

Bytes hex(std::string_view text) { return *common::from_hex(text); }

// Returns "accepted" on success, so input that is wrongly let through shows up as a plain text
// mismatch in the comparison.
template <typename T>
std::string error_of(const common::Result<T>& result) {
  return result ? "accepted" : result.error().message();
}

// Byte layouts written out by hand from the field tables.
TEST(NativeRecords, KnownAnswers) {
  OutMeta meta{0x01020304, {}, 0x0506, true};
  // Every txid byte differs, so a shifted or reversed copy cannot pass.
  for (std::size_t i = 0; i < meta.txid.size(); ++i) meta.txid[i] = std::uint8_t(0xA0 + i);
  const std::string meta_hex =
      "04030201a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf060501";
  EXPECT_EQ(common::to_hex(encode_out_meta(meta)), meta_hex);
  EXPECT_EQ(*decode_out_meta(hex(meta_hex)), meta);

  TxOutMurokNative out;
  out.one_time_pub.fill(0x11);
  out.commitment.fill(0x22);
  // Three note bytes give the length prefix 03 in the expected hex.
  out.ecdh_info = {0xAB, 0xCD, 0xEF};
  const std::string out_hex = std::string(64, '1') + std::string(64, '2') + "03abcdef";
  EXPECT_EQ(common::to_hex(encode_native_output(out)), out_hex);
  EXPECT_EQ(*decode_native_output(hex(out_hex)), out);

  // With ten outputs before the block, the created ones are 10 and 11, as numbering starts from
  // the old count.
  NativeUndoRecord undo{10, {10, 11}, {}, {{7, true}}};
  undo.key_images.push_back({});
  undo.key_images[0].fill(0x33);
  const std::string undo_hex = "21" "000000000000000a" "02" "000000000000000a" "000000000000000b" "01" +
                               std::string(64, '3') + "01" "0000000000000007" "01";
  EXPECT_EQ(common::to_hex(encode_undo_v21(undo)), undo_hex);
  EXPECT_EQ(*decode_undo_v21(hex(undo_hex)), undo);
  // The empty record is version, count and three zero list counts, 12 bytes, and must survive the
  // round trip.
  EXPECT_EQ(*decode_undo_v21(encode_undo_v21({})), NativeUndoRecord{});

  // Output counts and index entries: u64 big-endian.
  EXPECT_EQ(common::to_hex(encode_gidx(0x0102030405060708)), "0102030405060708");
}

TEST(NativeRecords, MetaReadsSpentOnlyFromOne) {
  Bytes stored = encode_out_meta({});
  // Offset 38 is the flag, the last byte of the record; any value but 1 reads as unspent.
  stored[38] = 2;
  EXPECT_FALSE(decode_out_meta(stored)->spent);
  EXPECT_EQ(error_of(decode_out_meta(Bytes(38))), "bad outmeta size");
  EXPECT_EQ(error_of(decode_out_meta(Bytes(40))), "bad outmeta size");
}

TEST(NativeRecords, OutputRefusals) {
  TxOutMurokNative out;
  out.ecdh_info = {1, 2, 3};
  const Bytes good = encode_native_output(out);
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes oversized(64, 0);
  // 0xFE announces a four-byte little-endian length, here 0x00100001, one above the note limit. No
  // note bytes follow, so the limit must answer before the missing data does.
  oversized.insert(oversized.end(), {0xFE, 0x01, 0x00, 0x10, 0x00});  // 1,048,577 declared
  const struct {
    Bytes bytes;
    std::string error;
  } cases[] = {
      {Bytes(63, 0), "short output"},
      {Bytes(good.begin(), good.end() - 1), "short varbytes"},
      {Bytes(64, 0), "short varint"},
      {trailing, "trailing output bytes"},
      {oversized, "varint/varbytes too large"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(decode_native_output(c.bytes)), c.error) << common::to_hex(c.bytes);
}

TEST(NativeRecords, UndoRefusals) {
  // A valid start: the version and an output count of 10, nine bytes in all. Each tail below
  // continues from the created count.
  const Bytes head = hex("21000000000000000a");
  const auto with = [&](std::string_view tail) {
    Bytes bytes = head;
    const Bytes rest = hex(tail);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
  };
  const std::string ki(64, '3');
  // The tails walk through the lists in order, with 00 standing for an empty list before the one
  // under test. A declared count of 1,048,576 is within the cap, so it falls to the length check
  // instead. In the spent case the gidx is there but its flag byte is not: 8 bytes against the 9
  // needed. The last tail writes the value 1 in three bytes where one would do.
  const struct {
    Bytes bytes;
    std::string error;
  } cases[] = {
      {hex("2100000000000000"), "short undo"},
      {hex("20000000000000000a000000"), "bad undo version"},
      {head, "short varint"},
      // 1,048,577 created entries declared and none present: refused by the count, before the
      // length check and before anything is allocated.
      {with("fe01001000"), "undo too large"},
      {with("fe00001000"), "short undo created"},
      {with("02000000000000000a"), "short undo created"},
      {with("00fe01001000"), "undo too large"},
      {with("0002" + ki), "short undo ki"},
      {with("0000fe01001000"), "undo too large"},
      {with("0000010000000000000007"), "short undo spent"},
      {with("0000000000"), "trailing undo bytes"},
      {with("fd0100"), "non-canonical varint"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(decode_undo_v21(c.bytes)), c.error) << common::to_hex(c.bytes);
}

}  // namespace
}  // namespace tarvel::chainstate
