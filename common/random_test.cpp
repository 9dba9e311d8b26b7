#include "common/random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/bytes.h"

namespace common {
namespace {

// Serves the given 64-bit draws, little-endian, in order.
class DrawSource final : public RandomSource {
 public:
  explicit DrawSource(std::vector<std::uint64_t> draws) : draws_(std::move(draws)) {}
  void fill(std::span<std::uint8_t> out) override {
    ASSERT_EQ(out.size(), 8u);
    ASSERT_LT(next_, draws_.size());
    store_le64(out.data(), draws_[next_++]);
  }
  std::size_t used() const { return next_; }

 private:
  std::vector<std::uint64_t> draws_;
  std::size_t next_ = 0;
};

TEST(RandomBelow, RejectsTheDrawsThatWouldBiasTheResult) {
  // 2^64 = 1 (mod 3): the one draw 2^64 - 1 would favour 0, so it is drawn again.
  DrawSource source({~std::uint64_t(0), 5});
  EXPECT_EQ(random_below(source, 3), 2u);
  EXPECT_EQ(source.used(), 2u);

  // Powers of two divide 2^64: every draw is taken.
  DrawSource power({~std::uint64_t(0)});
  EXPECT_EQ(random_below(power, 8), 7u);
  DrawSource one({12345});
  EXPECT_EQ(random_below(one, 1), 0u);

  for (int i = 0; i < 100; ++i) EXPECT_LT(random_below(os_random(), 10), 10u);
}

}  // namespace
}  // namespace common
