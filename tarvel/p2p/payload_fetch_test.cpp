#include "tarvel/p2p/payload_fetch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvel::p2p {
namespace {

using std::chrono::seconds;
using Ask = PayloadFetch::Ask;

const hash::Hash kBlock{0xB1};
const std::string kCommitment(64, 'c');

// Who is asked, second by second, for one block that `a` sent without its payload, with `a`, `b`
// and `c` connected and `b` announcing the block at second 3: `a` once its next frame is handled,
// `b` at once on its announcement, then rounds 10, 20, 40 and 60 s apart, every minute after that,
// each asking the block's sources (not `c`); nobody twice within a second, whatever asked for it.
TEST(PayloadFetch, RoundsBackOffAndNoPeerIsAskedTwiceInASecond) {
  PayloadFetch fetch;
  const common::Clock::SteadyTime start{};
  const auto at = [&](int second) { return start + seconds(second); };
  const std::vector<std::string> connected{"a", "b", "c"};
  ASSERT_TRUE(fetch.track(kBlock, 80, kCommitment, "a", at(0), PayloadFetch::FirstRound::after_follow_up));
  EXPECT_TRUE(fetch.due(at(0), connected).empty()) << "its payload may be the next frame";
  EXPECT_TRUE(fetch.due(at(100), connected).empty()) << "however long the sender takes";
  fetch.follow_up_done(kBlock, at(101));
  EXPECT_EQ(fetch.due(at(101), connected), (std::vector<Ask>{{"a", kBlock, kCommitment}}));
  EXPECT_FALSE(fetch.cue(kBlock, "a", at(101))) << "asked within the second";
  EXPECT_EQ(fetch.cue(kBlock, "b", at(103)), (Ask{"b", kBlock, kCommitment}));
  EXPECT_FALSE(fetch.cue(kBlock, "b", at(103)));
  fetch.follow_up_done(kBlock, at(104));  // a later answer without the payload moves no round

  std::vector<int> round_seconds;
  const std::vector<Ask> sources{{"a", kBlock, kCommitment}, {"b", kBlock, kCommitment}};
  for (int second = 102; second <= 400; ++second) {
    const auto asks = fetch.due(at(second), connected);
    if (asks.empty()) continue;
    round_seconds.push_back(second);
    EXPECT_EQ(asks, sources) << second;
  }
  EXPECT_EQ(round_seconds, (std::vector<int>{111, 131, 171, 231, 291, 351}));
  EXPECT_TRUE(fetch.claim("c", at(500)));
  EXPECT_FALSE(fetch.claim("c", at(500))) << "a replay request of any other kind counts too";
  EXPECT_TRUE(fetch.claim("c", at(501)));
  EXPECT_EQ(fetch.forget(kBlock), (PayloadFetch::Forgotten{.requested = true, .announcement_held = false}));
  EXPECT_TRUE(fetch.empty());
}

// Whom a round asks: the connected sources, the one asked longest ago first, at most two; without
// a connected source, any connected peer; without any, nobody, and the round stays due.
TEST(PayloadFetch, RoundsAskConnectedSourcesElseAnyPeer) {
  PayloadFetch fetch;
  const common::Clock::SteadyTime t{};
  for (const char* source : {"a", "b", "c"}) {
    ASSERT_TRUE(fetch.track(kBlock, 80, kCommitment, source, t, PayloadFetch::FirstRound::now));
  }
  EXPECT_TRUE(fetch.due(t, {}).empty());
  const std::vector<std::string> all{"x", "c", "b", "a"};
  EXPECT_EQ(fetch.due(t + seconds(1), all), (std::vector<Ask>{{"a", kBlock, kCommitment}, {"b", kBlock, kCommitment}}));
  EXPECT_EQ(fetch.due(t + seconds(11), all),
            (std::vector<Ask>{{"c", kBlock, kCommitment}, {"a", kBlock, kCommitment}}));
  EXPECT_EQ(fetch.due(t + seconds(31), {"x", "y"}),
            (std::vector<Ask>{{"x", kBlock, kCommitment}, {"y", kBlock, kCommitment}}));
  EXPECT_EQ(fetch.forget(hash::Hash{0x77}), PayloadFetch::Forgotten{}) << "never tracked";
}

// A held announcement goes out once: when the payload's chance is over, or as the payload comes.
TEST(PayloadFetch, AHeldAnnouncementGoesOutOnce) {
  PayloadFetch fetch;
  const common::Clock::SteadyTime t{};
  const hash::Hash other{0xB2};
  ASSERT_TRUE(fetch.track(kBlock, 80, kCommitment, "a", t, PayloadFetch::FirstRound::after_follow_up, true));
  ASSERT_TRUE(fetch.track(other, 81, kCommitment, "a", t, PayloadFetch::FirstRound::after_follow_up, true));
  EXPECT_TRUE(fetch.follow_up_done(kBlock, t));
  EXPECT_FALSE(fetch.follow_up_done(kBlock, t));
  EXPECT_EQ(fetch.forget(kBlock), PayloadFetch::Forgotten{});
  EXPECT_EQ(fetch.forget(other), (PayloadFetch::Forgotten{.requested = false, .announcement_held = true}));
}

// The record holds kMaxFetchedPayloads blocks: a lower block takes the place of the highest, a
// higher one is not taken.
TEST(PayloadFetch, TheLowestBlocksAreKept) {
  PayloadFetch fetch;
  const common::Clock::SteadyTime t{};
  for (std::size_t i = 0; i < kMaxFetchedPayloads; ++i) {
    ASSERT_TRUE(fetch.track(hash::Hash{std::uint8_t(i), 1}, 100 + std::int64_t(i), kCommitment, "a", t,
                            PayloadFetch::FirstRound::now));
  }
  EXPECT_FALSE(fetch.track(hash::Hash{0xFF, 2}, 500, kCommitment, "a", t, PayloadFetch::FirstRound::now));
  EXPECT_TRUE(fetch.track(hash::Hash{0xFF, 3}, 50, kCommitment, "a", t, PayloadFetch::FirstRound::now));
  EXPECT_FALSE(fetch.tracks(hash::Hash{std::uint8_t(kMaxFetchedPayloads - 1), 1}));
  EXPECT_TRUE(fetch.tracks(hash::Hash{0, 1}));
  EXPECT_EQ(fetch.tracked().size(), kMaxFetchedPayloads);
}

}  // namespace
}  // namespace tarvel::p2p
