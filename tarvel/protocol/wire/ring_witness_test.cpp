/*
 * Tests the full structure check and the two partial readers on witnesses that are assembled by
 * helpers, cut short or filled in by hand. The main table pins down which error wins when an input
 * is wrong in more than one way. The later tests show that the partial readers still answer for
 * witnesses the full check would refuse.
 */
#include "tarvel/protocol/wire/ring_witness.h"

#include <gtest/gtest.h>

#include "tarvel/protocol/wire/witness_test_util.h"

namespace tarvel::wire {
namespace {

using common::Bytes;
using testing::ring_witness;
using testing::valid_ring;

// `n` must not exceed the size of `bytes`, as the end iterator is not checked.
Bytes prefix(const Bytes& bytes, std::size_t n) { return Bytes(bytes.begin(), bytes.begin() + long(n)); }

TEST(CheapCheckHybridRing, Table) {
  Bytes trailing = valid_ring();
  trailing.push_back(0x00);
  // Head, count and key image use up the 37 bytes, so the scan gets as far as the first member and
  // finds nothing there.
  Bytes count_37(37, 0x01);
  count_37[4] = 0x02;  // count 2, non-zero key image, no members
  // Also lacks its members, which shows that the key image is judged first.
  Bytes zero_image_37(37, 0x00);
  zero_image_37[4] = 0x02;
  Bytes bad_count_varint(40, 0x01);
  bad_count_varint[4] = 0xFD;  // FD 02 00: non-canonical, reported as too short
  bad_count_varint[5] = 0x02;
  bad_count_varint[6] = 0x00;
  std::vector<Bytes> thirty_two_members;
  for (std::uint8_t i = 1; i <= 32; ++i) thirty_two_members.push_back({i});
  struct Case { std::string name; Bytes witness; std::string error; };
  // An empty `error` marks a witness that must pass. In "member_past_end" the fixed parts take 37
  // bytes, the first member 2 and the second's length 1, so a cut at 45 leaves 5 of its 20 bytes.
  // "count_33" has no members at all, yet the count is what gets reported.
  const Case cases[] = {
      {"valid_prefix_first", valid_ring(), ""},
      {"thirty_two_members", ring_witness(32, 7, thirty_two_members, {1}), ""},
      {"thirty_six_bytes", Bytes(36, 0x01), "ring: data too short"},
      {"no_members", count_37, "ring: data too short"},
      {"zero_key_image_first", zero_image_37, "ring: invalid key image"},
      {"count_unreadable", bad_count_varint, "ring: data too short"},
      {"count_one", ring_witness(1, 7, {{1}}, {1}), "ring: members count out of range"},
      {"count_33", ring_witness(33, 7, {}, {1}), "ring: members count out of range"},
      {"descending", ring_witness(2, 7, {{0x02}, {0x01}}, {1}), "ring: members not strictly increasing"},
      {"longer_sorts_after_prefix", ring_witness(2, 7, {{0x01, 0x02}, {0x01}}, {1}),
       "ring: members not strictly increasing"},
      {"duplicate", ring_witness(2, 7, {{0x05}, {0x05}}, {1}), "ring: duplicate member"},
      {"empty_member", ring_witness(2, 7, {{}, {0x05}}, {1}), "ring: size limit exceeded"},
      {"member_129", ring_witness(2, 7, {{0x01}, Bytes(129, 0x02)}, {1}), "ring: size limit exceeded"},
      {"member_128", ring_witness(2, 7, {{0x01}, Bytes(128, 0x02)}, {1}), ""},
      {"member_past_end", prefix(ring_witness(2, 7, {{0x01}, Bytes(20, 0x02)}, {1}), 45), "ring: data too short"},
      {"empty_signature", ring_witness(2, 7, {{1}, {2}}, {}), "ring: size limit exceeded"},
      {"signature_16385", ring_witness(2, 7, {{1}, {2}}, Bytes(16'385, 1)), "ring: size limit exceeded"},
      {"signature_16384", ring_witness(2, 7, {{1}, {2}}, Bytes(16'384, 1)), ""},
      {"signature_missing", prefix(valid_ring(), valid_ring().size() - 2), "ring: data too short"},
      {"trailing", trailing, "ring: trailing garbage bytes"},
  };
  for (const Case& c : cases) {
    auto status = cheap_check_hybrid_ring(c.witness);
    if (c.error.empty()) {
      // The streamed text is evaluated when the expectation fails, so error() is not called on a
      // successful status.
      EXPECT_TRUE(status) << c.name << ": " << status.error().message();
    } else {
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error().message(), c.error) << c.name;
    }
  }
}

// Two equal members also break strict order, so this confirms that the duplicate error is the one
// chosen and that is() tells the two apart.
TEST(CheapCheckHybridRing, ErrorsAreSentinels) {
  auto status = cheap_check_hybrid_ring(ring_witness(2, 7, {{0x05}, {0x05}}, {1}));
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is(kRingDuplicateMemberError));
  EXPECT_FALSE(status.error().is(kRingMembersOrderError));
}

// The rows with 32 declared and no members still give 32, because nothing after the count is
// looked at. A lone FD is a prefix without its payload and gives nullopt.
TEST(RingMemberCount, Table) {
  struct Case { Bytes witness; std::optional<std::uint64_t> count; };
  const Case cases[] = {
      {valid_ring(), 2},
      {ring_witness(32, 7, {}, {}), 32},
      {ring_witness(1, 7, {}, {}), std::nullopt},
      {ring_witness(33, 7, {}, {}), std::nullopt},
      {Bytes{0, 0, 0, 0}, std::nullopt},
      {Bytes{0, 0, 0, 0, 0x05}, 5},  // only the head and the varint are read
      {Bytes{0, 0, 0, 0, 0xFD}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ring_member_count(c.witness), c.count);
}

// The count of 40 is out of range, the members descend and the signature is empty, yet the image
// must come back.
TEST(ExtractRingKeyImage, ReadsTheImageEvenWhenTheRestIsMalformed) {
  const Bytes malformed = ring_witness(40, 0x09, {{0x02}, {0x01}}, {});
  auto image = extract_ring_key_image(malformed);
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, [] { hash::Hash h; h.fill(0x09); return h; }());

  // The first input is one byte under the minimum. In the second, 0x10000 takes a five-byte
  // varint, so after 4 + 5 bytes the cut at 40 leaves 31, one short of an image.
  for (const Bytes& bad : {Bytes(36, 1), prefix(ring_witness(0x10000, 7, {}, {}), 40)}) {
    auto failed = extract_ring_key_image(bad);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "ring: data too short");
  }
}

}  // namespace
}  // namespace tarvel::wire
