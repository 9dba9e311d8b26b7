#include "tarvel/wallet/decoy/decoy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <set>

#include "common/bytes.h"
#include "tarvel/wallet/decoy/decoy_test_support.h"

namespace tarvel::decoy {
namespace {

// Hands out the given draws in order, each as little-endian bytes of the length asked for; a draw
// beyond the script, or one that does not fit the bytes asked for, fails the test.
class ScriptedRandom final : public common::RandomSource {
 public:
  explicit ScriptedRandom(std::deque<std::uint64_t> draws) : draws_(std::move(draws)) {}
  void fill(std::span<std::uint8_t> out) override {
    if (out.empty() || out.size() > 8 || draws_.empty() ||
        (out.size() < 8 && draws_.front() >> (8 * out.size()) != 0)) {
      ADD_FAILURE() << "unexpected draw";
      std::fill(out.begin(), out.end(), 0);
      return;
    }
    std::uint64_t value = draws_.front();
    for (auto& byte : out) {
      byte = static_cast<std::uint8_t>(value);
      value >>= 8;
    }
    draws_.pop_front();
    ++used_;
  }
  std::size_t used() const { return used_; }

 private:
  std::deque<std::uint64_t> draws_;
  std::size_t used_ = 0;
};

using SplitMix = testing::SplitMixRandom;

TEST(Decoy, UniformDrawRefusesAnEmptyRange) {
  ScriptedRandom none({});
  auto empty = crypto_rand_uint64(0, none);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty random range");
  // 1000 - 1 needs 10 bits, so two bytes are drawn and the top 6 bits dropped (not reduced modulo
  // 1000): 0x0BE8 masks to 1000 and is drawn again; 0xFC03 masks to 3.
  ScriptedRandom masked({0x0BE8, 0xFC03});
  EXPECT_EQ(crypto_rand_uint64(1000, masked), 3u);
  EXPECT_EQ(masked.used(), 2u);
  ScriptedRandom none_for_one({});
  EXPECT_EQ(crypto_rand_uint64(1, none_for_one), 0u);
  // The widest range takes all 64 bits; its one excluded value is drawn again.
  ScriptedRandom full({~std::uint64_t{0}, 5});
  EXPECT_EQ(crypto_rand_uint64(~std::uint64_t{0}, full), 5u);
  EXPECT_EQ(full.used(), 2u);
}

TEST(Decoy, ShuffleSwapsFromTheEnd) {
  // i = 3 draws j = 1, i = 2 draws j = 0, i = 1 draws j = 1: [0,1,2,3] -> [0,3,2,1] -> [2,3,0,1].
  ScriptedRandom draws({1, 0, 1});
  std::vector<int> items{0, 1, 2, 3};
  crypto_shuffle(std::span(items), draws);
  EXPECT_EQ(items, (std::vector<int>{2, 3, 0, 1}));
  ScriptedRandom none({});
  std::vector<int> single{5};
  crypto_shuffle(std::span(single), none);
  EXPECT_EQ(none.used(), 0u);
}

// Bounds worked out by hand from the rule: tip 1000 has recent bound 2*1000/5+128 = 528 and old
// bound 250; tip 511 has recent bound 332 and no old bound; tip 512 has old bound 128.
TEST(Decoy, AgeMixtureBands) {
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
    // 99 needs 7 bits: a draw of 127 is refused first, so the band's draw is the second.
    ScriptedRandom draws(c.r ? std::deque<std::uint64_t>{127, *c.r} : std::deque<std::uint64_t>{});
    EXPECT_EQ(accepts_height_by_age_mixture(c.height, c.tip, draws), c.accepted)
        << "height " << c.height << " tip " << c.tip;
    EXPECT_EQ(draws.used(), c.r ? 2u : 0u);
  }
}

std::vector<DecoyRef> candidates(std::uint64_t n) {
  std::vector<DecoyRef> out;
  for (std::uint64_t gidx = 0; gidx < n; ++gidx) out.push_back({.gidx = gidx, .txid = {std::uint8_t(gidx)}, .height = 0});
  return out;
}

TEST(Decoy, StaticSelectorPicksDistinctCandidatesThatAreNotExcluded) {
  SplitMix random;
  std::vector<std::uint64_t> evens;
  for (std::uint64_t gidx = 0; gidx < 100; gidx += 2) evens.push_back(gidx);
  StaticSelector selector(candidates(100), random);
  auto odds = selector.select_decoys(50, evens);
  ASSERT_TRUE(odds) << odds.error().message();
  std::set<std::uint64_t> seen;
  for (const DecoyRef& ref : *odds) {
    EXPECT_EQ(ref.gidx % 2, 1u);
    EXPECT_EQ(ref.txid[0], std::uint8_t(ref.gidx));
    seen.insert(ref.gidx);
  }
  EXPECT_EQ(seen.size(), 50u);

  // A candidate listed twice is still one decoy.
  StaticSelector doubled({{.gidx = 7}, {.gidx = 7}, {.gidx = 9}}, random);
  auto two = doubled.select_decoys(2, {});
  ASSERT_TRUE(two);
  EXPECT_NE((*two)[0].gidx, (*two)[1].gidx);
  EXPECT_FALSE(doubled.select_decoys(3, {}));
}

TEST(Decoy, StaticSelectorEdges) {
  ScriptedRandom none({});
  StaticSelector empty({}, none);
  EXPECT_EQ(empty.select_decoys(0, {}), std::vector<DecoyRef>{});
  EXPECT_EQ(empty.select_decoys(-3, {}), std::vector<DecoyRef>{});
  auto insufficient = empty.select_decoys(1, {});
  ASSERT_FALSE(insufficient);
  EXPECT_EQ(insufficient.error().message(), "insufficient decoys");

  SplitMix random;
  const std::vector<std::uint64_t> all = {0, 1, 2};
  StaticSelector excluded(candidates(3), random);
  auto none_left = excluded.select_decoys(1, all);
  ASSERT_FALSE(none_left);
  EXPECT_EQ(none_left.error().message(), "insufficient decoys");
}

TEST(Decoy, RingHoldsTheRealOutputAndItsDecoysShuffled) {
  std::vector<std::uint64_t> decoys;
  for (std::uint64_t gidx = 100; gidx < 163; ++gidx) decoys.push_back(gidx);
  SplitMix random;

  std::vector<int> real_positions(kRingSize);
  for (int round = 0; round < 3200; ++round) {
    auto ring = build_ring(7, decoys, random);
    ASSERT_TRUE(ring) << ring.error().message();
    ASSERT_EQ(ring->members.size(), kRingSize);
    ASSERT_EQ(ring->members[ring->real_index], 7u);
    ++real_positions[ring->real_index];
    if (round == 0) {
      std::vector<std::uint64_t> sorted = ring->members;
      std::ranges::sort(sorted);
      std::vector<std::uint64_t> expected = decoys;
      expected.insert(expected.begin(), 7);
      EXPECT_EQ(sorted, expected);
    }
  }
  // 50 expected per position; an empty one would take a broken shuffle.
  EXPECT_EQ(std::ranges::count(real_positions, 0), 0);

  const struct {
    std::vector<std::uint64_t> decoys;
    std::string_view error;
  } refused[] = {
      {std::vector<std::uint64_t>(decoys.begin(), decoys.end() - 1), "invalid decoy count for mandatory ring size"},
      {[&] { auto d = decoys; d.push_back(1); return d; }(), "invalid decoy count for mandatory ring size"},
      {[&] { auto d = decoys; d[10] = 7; return d; }(), "duplicate ring member"},
      {[&] { auto d = decoys; d[10] = d[11]; return d; }(), "duplicate ring member"},
  };
  for (const auto& c : refused) {
    auto ring = build_ring(7, c.decoys, random);
    ASSERT_FALSE(ring);
    EXPECT_EQ(ring.error().message(), c.error);
  }
}

}  // namespace
}  // namespace tarvel::decoy
