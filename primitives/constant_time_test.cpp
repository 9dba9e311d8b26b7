/*
 * Checks the constant-time masks and selections by value only; timing is not measured here. Small
 * tables of edge cases go through each helper, and the results are compared with literal masks,
 * with std::min and std::max, or with the expected bytes. The tests share no state and can run in
 * any order.
 */
#include "primitives/constant_time.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "common/bytes.h"
#include "common/hex.h"

namespace primitives::ct {
namespace {

TEST(ConstantTime, ZeroAndNegativeMasks) {
  struct Case {
    std::uint32_t value;
    std::uint8_t zero_mask;
    std::int32_t negative_mask;
  };
  // 0x7fffffff and 0x80000000 sit on either side of the sign bit, so only the latter casts to a
  // negative value.
  const Case cases[] = {
      {0, 0xff, 0}, {1, 0, 0}, {0x7fffffff, 0, 0}, {0x80000000, 0, -1}, {0xffffffff, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(is_zero_mask(c.value), c.zero_mask);
    EXPECT_EQ(negative_mask(std::int32_t(c.value)), c.negative_mask);
  }
}

TEST(ConstantTime, WordMasksAndSelections) {
  constexpr std::uint64_t kAll = ~std::uint64_t{0};
  EXPECT_EQ(mask_from_top_bit(0), 0u);
  EXPECT_EQ(mask_from_top_bit(std::uint64_t{1} << 62), 0u);
  EXPECT_EQ(mask_from_top_bit(std::uint64_t{1} << 63), kAll);
  EXPECT_EQ(mask_if_nonzero(0), 0u);
  EXPECT_EQ(mask_if_nonzero(1), kAll);
  // 2^63 is its own negation modulo 2^64, so x | -x still has its top bit set.
  EXPECT_EQ(mask_if_nonzero(std::uint64_t{1} << 63), kAll);
  EXPECT_EQ(select(kAll, 5, 9), 5u);
  EXPECT_EQ(select(0, 5, 9), 9u);
  struct Case {
    std::uint64_t a, b;
  };
  // Largest operand min and max accept: 0 - top wraps to 2^63 + 1, whose top bit marks a < b.
  const std::uint64_t top = (std::uint64_t{1} << 63) - 1;
  for (const Case& c : {Case{0, 0}, Case{3, 7}, Case{7, 3}, Case{0, top}, Case{top, 1}}) {
    EXPECT_EQ(min(c.a, c.b), std::min(c.a, c.b)) << c.a << " " << c.b;
    EXPECT_EQ(max(c.a, c.b), std::max(c.a, c.b)) << c.a << " " << c.b;
  }
}

TEST(ConstantTime, EqualMaskSeesEveryByte) {
  const std::vector<std::uint8_t> base = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(equal_mask(base, base), 0xff);
  EXPECT_EQ(equal_mask({}, {}), 0xff);
  for (std::size_t i = 0; i < base.size(); ++i) {
    // Lowest and highest bit of each byte, so a difference lost at either end would show.
    for (std::uint8_t flip : {0x01, 0x80}) {
      std::vector<std::uint8_t> other = base;
      other[i] ^= flip;
      EXPECT_EQ(equal_mask(base, other), 0) << "byte " << i;
    }
  }
}

TEST(ConstantTime, ConditionalMoveFollowsMask) {
  const std::array<std::uint8_t, 4> original = {1, 2, 3, 4}, source = {9, 8, 7, 6};
  for (std::uint8_t mask : {std::uint8_t(0), std::uint8_t(0xff)}) {
    std::array<std::uint8_t, 4> dst = original;
    conditional_move(dst, source, mask);
    // For the first byte, 0xff gives 1 ^ (1 ^ 9) = 9, while 0 leaves 1.
    EXPECT_EQ(dst, mask ? source : original) << int(mask);
  }
}

TEST(ConstantTime, EqualComparesLengthAndContents) {
  const auto text = [](std::string_view s) { return common::Bytes(s.begin(), s.end()); };
  const common::Bytes a = text("abcdef");
  struct Case {
    common::Bytes b;
    bool want;
  };
  // The shorter and empty inputs must fail on length alone, because equal_mask indexes b up to
  // a.size().
  const Case cases[] = {
      {text("abcdef"), true}, {text("abcdeg"), false}, {text("bbcdef"), false},
      {text("abcde"), false}, {text("abcdefg"), false}, {{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(equal(a, c.b), c.want) << common::to_hex(c.b);
  EXPECT_TRUE(equal({}, {}));
}

}  // namespace
}  // namespace primitives::ct
