/*
 * Tests both index helpers at their edges: zero lengths, lengths beyond 64 bits and an index equal
 * to the length.
 */
#include "murokcore/research/one_out_of_many.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"

namespace murok::research {
namespace {

using Bytes = std::vector<std::uint8_t>;
using common::testing::error_of;

TEST(OneOutOfMany, IndexBitsAndSelectors) {
  EXPECT_EQ(index_to_bits_le(5, 4), (Bytes{1, 0, 1, 0}));
  EXPECT_EQ(index_to_bits_le(5, 0), Bytes{});
  EXPECT_EQ(index_to_bits_le(63, 6), (Bytes{1, 1, 1, 1, 1, 1}));
  // Only bit 63 is set, so the result shows that the top bit is still read while the two extra
  // bytes stay zero.
  const Bytes high = index_to_bits_le(std::uint64_t{1} << 63, 66);  // bits past 63 are 0
  EXPECT_EQ(high[63], 1);
  EXPECT_EQ(high[64] | high[65], 0);

  EXPECT_EQ(*selector_from_index(0, 1), Bytes{1});
  EXPECT_EQ(*selector_from_index(2, 4), (Bytes{0, 0, 1, 0}));
  EXPECT_EQ(error_of(selector_from_index(3, 3)), MUROK_MP_ERR_INVALID_ARG);
  // An empty selector has no valid position, so even index 0 is refused.
  EXPECT_EQ(error_of(selector_from_index(0, 0)), MUROK_MP_ERR_INVALID_ARG);
}

}  // namespace
}  // namespace murok::research
