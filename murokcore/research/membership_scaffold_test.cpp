/*
 * Tests the index check and the three record checks with small hand-built records. The refused
 * records mostly break one rule while meeting the other, so that a result can be traced to a
 * single cause.
 */
#include "murokcore/research/membership_scaffold.h"

#include <gtest/gtest.h>

#include <array>

namespace murok::research {

namespace {

TEST(AnonymityIndex, ChecksIndexAgainstItsBits) {
  using Record = std::array<std::uint8_t, 7>;
  // The accepted rows cover both ends of the range, 0 and 63, and the refused ones include 64, the
  // first index that six bits cannot hold.
  struct Case {
    Record record;
    std::int32_t status;
  } cases[] = {
      {{5, 1, 0, 1, 0, 0, 0}, MUROK_OK},
      {{63, 1, 1, 1, 1, 1, 1}, MUROK_OK},
      {{0, 0, 0, 0, 0, 0, 0}, MUROK_OK},
      {{5, 1, 0, 1, 0, 0, 1}, MUROK_MP_ERR_DOMAIN},  // bits say 37
      {{64, 0, 0, 0, 0, 0, 0}, MUROK_MP_ERR_DOMAIN},
      {{5, 1, 0, 1, 0, 0, 2}, MUROK_MP_ERR_DOMAIN},
      {{2, 2, 0, 0, 0, 0, 0}, MUROK_MP_ERR_DOMAIN},  // the bit byte 2 would compose to the index 2
  };
  for (const Case& c : cases) EXPECT_EQ(anonymity_index_status(c.record), c.status) << int(c.record[0]);
}

// Builds a record of zero bytes and fills each listed field with one repeated byte. Field numbers
// must be below Fields, since the fill does not check them.
template <std::size_t Fields>
std::array<std::uint8_t, Fields * 32> record_with(std::initializer_list<std::pair<std::size_t, std::uint8_t>> set) {
  std::array<std::uint8_t, Fields * 32> r{};
  for (const auto& [field, fill] : set) std::fill_n(r.begin() + field * 32, 32, fill);
  return r;
}

TEST(PublicShapes, FixedFieldAndNonZeroRest) {
  std::array<std::uint8_t, 32> expected;
  expected.fill(0xAB);
  // A record whose only non-zero byte outside the fixed field is its last byte.
  auto last_byte_only = record_with<6>({{0, 0xAB}});
  // Catches a scan that stops short of the last field or of its last byte.
  last_byte_only.back() = 1;

  EXPECT_EQ(verify_membership_scaffold_public_shape(record_with<3>({{0, 0xAB}, {2, 1}}), expected), MUROK_OK);
  EXPECT_EQ(verify_membership_scaffold_public_shape(record_with<3>({{0, 0xAB}}), expected), MUROK_MP_ERR_INVALID_PROOF);
  // Field 1 is non-zero, so only the mismatch of 0xAC with 0xAB can cause the refusal.
  EXPECT_EQ(verify_membership_scaffold_public_shape(record_with<3>({{0, 0xAC}, {1, 1}}), expected),
            MUROK_MP_ERR_INVALID_PROOF);

  EXPECT_EQ(verify_membership_candidate_public_shape(last_byte_only, expected), MUROK_OK);
  EXPECT_EQ(verify_membership_candidate_public_shape(record_with<6>({{0, 0xAB}}), expected),
            MUROK_MP_ERR_INVALID_PROOF);
  // The expected bytes are present but in field 1, which shows that the position counts.
  EXPECT_EQ(verify_membership_candidate_public_shape(record_with<6>({{1, 0xAB}, {2, 1}}), expected),
            MUROK_MP_ERR_INVALID_PROOF);

  // The note binding compares field 2 and never looks at field 0.
  EXPECT_EQ(verify_output_commitment_note_binding_public_shape(record_with<6>({{2, 0xAB}, {5, 9}}), expected),
            MUROK_OK);
  EXPECT_EQ(verify_output_commitment_note_binding_public_shape(record_with<6>({{0, 0x55}, {2, 0xAB}, {5, 9}}), expected),
            MUROK_OK);
  // Field 0 is the only non-zero field besides the fixed one, and it must not count towards the
  // non-zero rule.
  EXPECT_EQ(verify_output_commitment_note_binding_public_shape(record_with<6>({{0, 0x55}, {2, 0xAB}}), expected),
            MUROK_MP_ERR_INVALID_PROOF);
  // Matching bytes in field 0 do not stand in for field 2, which is zero here.
  EXPECT_EQ(verify_output_commitment_note_binding_public_shape(record_with<6>({{0, 0xAB}, {1, 1}}), expected),
            MUROK_MP_ERR_INVALID_PROOF);
}

}  // namespace
}  // namespace murok::research
