#include "tarvel/state/policy/decoys.h"

#include <gtest/gtest.h>

#include <optional>

#include "common/random_test_support.h"

namespace tarvel::policy {
namespace {

using common::testing::ScriptedRandom;

// Bounds worked out by hand from the rule: tip 1000 has recent bound 2*1000/5+128 = 528 and old
// bound 250; tip 511 has recent bound 332 and no old bound; tip 512 has old bound 128.
TEST(Decoys, AgeMixtureBands) {
  const struct {
    std::uint64_t height, tip;
    std::optional<std::uint64_t> r;  // the draw below 100; none when nothing may be drawn
    bool accepted;
  } cases[] = {
      {5, 0, std::nullopt, true},       // no tip
      {1001, 1000, std::nullopt, true},  // above the tip
      {0, 1000, 19, true},              // any age
      {1000 - 529, 1000, 20, false},    // just past the recent bound
      {1000 - 528, 1000, 89, true},     // at the recent bound
      {1000 - 249, 1000, 90, false},    // not yet old
      {1000 - 250, 1000, 99, true},     // at the old bound
      {1000, 1000, 90, false},          // the tip itself, old band
      {511, 511, 95, true},             // tip below 512: the old band takes every age
      {511 - 333, 511, 50, false},
      {511 - 332, 511, 50, true},
      {512 - 127, 512, 99, false},
      {512 - 128, 512, 99, true},
  };
  for (const auto& c : cases) {
    ScriptedRandom draws(c.r ? std::deque<std::uint64_t>{*c.r} : std::deque<std::uint64_t>{});
    EXPECT_EQ(accepts_height_by_age_mixture(c.height, c.tip, draws), c.accepted)
        << "height " << c.height << " tip " << c.tip;
    EXPECT_EQ(draws.used(), c.r ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tarvel::policy
