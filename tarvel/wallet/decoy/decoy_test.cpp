/*
 * Exercises the static selector and the ring builder with a seeded random stream, so the
 * randomized cases repeat exactly. The selector tests set up pools where the number of eligible
 * candidates is known, which makes both success and shortage predictable. The ring test repeats
 * the build many times to look at where the real output lands, then walks through the refused
 * decoy lists.
 */
#include "tarvel/wallet/decoy/decoy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "common/random_test_support.h"
#include "tarvel/wallet/decoy/decoy_test_support.h"

namespace tarvel::decoy {
namespace {

using common::testing::ScriptedRandom;
using SplitMix = testing::SplitMixRandom;

std::vector<DecoyRef> candidates(std::uint64_t n) {
  std::vector<DecoyRef> out;
  // The first txid byte repeats the index, so a test can see that a whole record was carried over
  // and not just its number. Equal heights make each candidate as old as the tip.
  for (std::uint64_t gidx = 0; gidx < n; ++gidx) out.push_back({.gidx = gidx, .txid = {std::uint8_t(gidx)}, .height = 0});
  return out;
}

TEST(Decoy, StaticSelectorPicksDistinctCandidatesThatAreNotExcluded) {
  SplitMix random;
  std::vector<std::uint64_t> evens;
  for (std::uint64_t gidx = 0; gidx < 100; gidx += 2) evens.push_back(gidx);
  StaticSelector selector(candidates(100), random);
  // Exactly 50 odd indexes remain, so the selector has to find each of them within its budget of
  // 50 * 512 = 25600 draws.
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
  // Three entries pass the early size check, but they hold two distinct indexes, so this fails
  // only after all 3 * 512 = 1536 draws.
  EXPECT_FALSE(doubled.select_decoys(3, {}));
}

TEST(Decoy, StaticSelectorEdges) {
  // Scripted with no bytes: the calls below are settled before any draw, the last because 1 decoy
  // is more than 0 candidates.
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
  // One decoy from three candidates passes the size check, so this reaches the drawing loop and
  // spends its 512 attempts on excluded candidates.
  auto none_left = excluded.select_decoys(1, all);
  ASSERT_FALSE(none_left);
  EXPECT_EQ(none_left.error().message(), "insufficient decoys");
}

TEST(Decoy, RingHoldsTheRealOutputAndItsDecoysShuffled) {
  std::vector<std::uint64_t> decoys;
  for (std::uint64_t gidx = 100; gidx < 163; ++gidx) decoys.push_back(gidx);
  SplitMix random;

  std::vector<int> real_positions(kRingSize);
  // 3200 rounds over 64 positions give the expected 50 hits for each.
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
      // 7 is below the smallest decoy, 100, so putting it in front keeps the expected list sorted.
      expected.insert(expected.begin(), 7);
      EXPECT_EQ(sorted, expected);
    }
  }
  // 50 expected per position; an empty one would take a broken shuffle.
  EXPECT_EQ(std::ranges::count(real_positions, 0), 0);

  // The lists hold 62 decoys, 64 decoys, the real index 7 among 63, and one decoy twice among 63.
  // The last two have the right length, so they get past the count check and reach the duplicate
  // check.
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
