/*
 * Checks the record lookup on hex-coded streams: the matches, the misses and the reading errors.
 */
#include "tarvel/state/script/witness_ext.h"

#include <gtest/gtest.h>

#include "common/hex.h"

namespace tarvel::script {
namespace {

TEST(FindWitnessExtValue, Table) {
  struct Case { std::string name, ext_hex; std::uint16_t type; std::optional<std::string> value_hex; std::string error; };
  // Types are little-endian: 4000 is 64 and 0201 is 258. In after_others, 0201 with length 00 is
  // stepped over, then 4000 with length 02 yields aabb.
  const Case cases[] = {
      {"empty", "", 64, std::nullopt, ""},
      {"first_of_two", "4000" "01aa" "4000" "01bb", 64, "aa", ""},
      {"after_others", "0201" "00" "4000" "02aabb", 64, "aabb", ""},
      {"empty_value", "4000" "00", 64, "", ""},
      {"absent", "0201" "01ff", 64, std::nullopt, ""},
      {"later_records_not_read", "4000" "01aa" "ff", 64, "aa", ""},
      {"truncated_type", "0201" "00" "40", 64, std::nullopt, "witness_ext truncated"},
      {"value_past_end", "0201" "05aabb", 64, std::nullopt, "witness_ext length out of range"},
      {"unreadable_length", "0201" "fd01", 64, std::nullopt, "short varint"},
      {"non_canonical_length", "0201" "fd0100", 64, std::nullopt, "non-canonical varint"},
  };
  for (const Case& c : cases) {
    // The result borrows from ext, so ext has to outlive the comparison below.
    const common::Bytes ext = *common::from_hex(c.ext_hex);
    auto found = find_witness_ext_value(ext, c.type);
    if (!c.error.empty()) {
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(found.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(found) << c.name << ": " << found.error().message();
    // Presence is compared apart from content, because empty_value expects a span of zero bytes
    // while absent expects no span.
    ASSERT_EQ(found->has_value(), c.value_hex.has_value()) << c.name;
    if (c.value_hex) {
      EXPECT_EQ(common::to_hex(**found), *c.value_hex) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarvel::script
