/*
 * Checks the record readers on streams built with write_tlv, and on hand-written bytes where the
 * stream has to be broken. One case table runs through both readers and expects the same message
 * from each. A second table covers the rules that only the type check adds: record limit, repeats
 * and the ring pre-check.
 */
#include "tarvel/protocol/wire/tlv.h"

#include <gtest/gtest.h>

#include "tarvel/protocol/wire/witness_test_util.h"

namespace tarvel::wire {
namespace {

using common::ByteWriter;
using common::Bytes;

// Chains write_tlv without sorting or merging, so the order and duplicate cases get the stream
// exactly as listed.
Bytes records(std::initializer_list<std::pair<std::uint16_t, Bytes>> list) {
  ByteWriter w;
  for (const auto& [type, value] : list) write_tlv(w, type, value);
  return w.take();
}

// The types 1000, 1001 and so on are distinct, which keeps the duplicate check quiet and leaves
// the record count as the only possible failure.
Bytes many_records(int n) {
  ByteWriter w;
  for (int i = 0; i < n; ++i) write_tlv(w, std::uint16_t(1000 + i), Bytes{std::uint8_t(i)});
  return w.take();
}

TEST(DecodeTlvs, ReturnsRecordsInOrderAndAllowsRepeats) {
  auto decoded = decode_tlvs(records({{7, {1, 2}}, {7, {}}, {258, {9}}}), 0);
  ASSERT_TRUE(decoded) << decoded.error().message();
  const std::vector<TLV> expected = {{7, {1, 2}}, {7, {}}, {258, {9}}};
  EXPECT_EQ(*decoded, expected);
  EXPECT_TRUE(decode_tlvs({}, 64'000)->empty());
}

// Errors shared by both readers, which walk the same stream.
TEST(TlvStream, ErrorsOfBothReaders) {
  const Bytes length_five_four_left = {0x01, 0x00, 0x05, 0xAA, 0xBB, 0xCC, 0xDD};
  // Type 1, then a length of 2^64 - 1 with a single byte behind it. Added to a position, such a
  // length would wrap around, so it has to be compared with what remains.
  const Bytes length_max = {0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  struct Case { std::string name; Bytes ext; std::int64_t size_limit; std::string error; };
  const Case cases[] = {
      {"single_byte", {0x01}, 0, "short tlv type"},
      {"after_a_record", {0x01, 0x00, 0x00, 0x02}, 0, "short tlv type"},
      {"length_exceeds", length_five_four_left, 0, "short tlv value"},
      {"length_two_pow_64_minus_1", length_max, 0, "short tlv value"},
      {"length_unreadable", {0x01, 0x00, 0xFD}, 0, "short varint"},
      {"over_limit", Bytes(11, 0), 10, "tlv too large"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_tlvs(c.ext, c.size_limit);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().message(), c.error) << c.name;
    auto checked = cheap_check_tlv_types(c.ext, c.size_limit, 64);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().message(), c.error) << c.name;
  }
  // The table compares messages; this also requires the error to be recognised through the shared
  // sentinel.
  auto too_large = decode_tlvs(Bytes(11, 0), 10);
  ASSERT_FALSE(too_large);
  EXPECT_TRUE(too_large.error().is(kTlvTooLargeError));
  // No limit when zero or negative; a limit equal to the length passes.
  EXPECT_TRUE(decode_tlvs(records({{1, Bytes(100, 0)}}), -1));
  // 2 type bytes, 1 length byte and 7 value bytes make 10, exactly the limit.
  EXPECT_TRUE(decode_tlvs(records({{1, Bytes(7, 0)}}), 10));
}

TEST(CheapCheckTlvTypes, Table) {
  const Bytes ring = testing::valid_ring();
  // The extra byte breaks only the ring: write_tlv takes the record's length from the longer
  // value, so the stream around it stays well formed.
  Bytes bad_ring = ring;
  bad_ring.push_back(0x00);
  struct Case { std::string name; Bytes ext; int record_limit; std::vector<std::uint16_t> types; std::string error; };
  const Case cases[] = {
      {"types_in_order", records({{258, {1}}, {48, {}}, {64, ring}}), 64, {258, 48, 64}, ""},
      {"duplicate", records({{7, {1}}, {7, {2}}}), 64, {}, "duplicate tlv type"},
      // The duplicate is seen before the broken length of the second record.
      {"duplicate_before_length", [] { Bytes b = records({{7, {}}}); b.insert(b.end(), {7, 0, 0xFD}); return b; }(),
       64, {}, "duplicate tlv type"},
      {"sixty_four_pass", many_records(64), 64, {}, ""},
      {"sixty_five_fail", many_records(65), 64, {}, "too many tlvs"},
      {"default_limit", many_records(65), 0, {}, "too many tlvs"},
      {"small_limit", many_records(3), 2, {}, "too many tlvs"},
      {"ring_error_unchanged", records({{64, bad_ring}}), 64, {}, "ring: trailing garbage bytes"},
      {"ring_checked_only_for_64", records({{65, bad_ring}}), 64, {65}, ""},
  };
  for (const Case& c : cases) {
    auto types = cheap_check_tlv_types(c.ext, 64'000, c.record_limit);
    if (c.error.empty()) {
      ASSERT_TRUE(types) << c.name << ": " << types.error().message();
      // An empty expected list, as in sixty_four_pass, means that only success is asserted.
      if (!c.types.empty()) {
        EXPECT_EQ(*types, c.types) << c.name;
      }
    } else {
      ASSERT_FALSE(types) << c.name;
      EXPECT_EQ(types.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarvel::wire
