/*
 * Runs the deployment code over one stored chain whose signalling heights are known, so that
 * expected counts and states can be worked out by hand. The fixture builds the chain once and the
 * cases only read it, varying the deployment and the tip height instead of the blocks. The
 * migration policy test needs no chain and uses parameters alone.
 */
#include "tarvel/state/chain/deployments.h"

#include <vector>

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/state/chain/chain_test_support.h"
#include "tarvel/state/dbkeys/keys.h"
#include "tarvel/state/store/test_store.h"

namespace tarvel::chain {
namespace {

using params::DeploymentState;
using common::testing::error_of;

// One canonical chain of heights 0..350 for every case: bit 1 signals at heights 1..90, bit 2 at
// 100..189 (90 blocks in one period each), bit 3 never; bit 29 is set from height 1 on.
class DeploymentsTest : public ::testing::Test {
 protected:
  // Shared by the whole suite, because building and storing 351 blocks for each case would be
  // wasteful. A case that wrote to the database would change what later cases see.
  static void SetUpTestSuite() {
    dir_ = new common::testing::TempDir;
    db_ = new store::DB(store::testing::open_test_store(dir_->path()));
    testing::BlockFactory factory(testing::easy_params());
    std::vector<wire::BlockV1> blocks{factory.genesis()};
    for (std::int32_t height = 1; height <= 350; ++height) {
      testing::ChildOptions options;
      // Bit 29 alone is set here; the signalling bits are added on top, so a block at height 50
      // has version 0x20000002.
      options.version = 0x20000000;
      if (height <= 90) options.version |= 1 << 1;
      if (height >= 100 && height < 190) options.version |= 1 << 2;
      blocks.push_back(factory.child(blocks.back(), options));
    }
    testing::store_canonical_chain(*db_, blocks);
  }
  // The database goes first, while the directory holding its files still exists.
  static void TearDownTestSuite() {
    delete db_;
    delete dir_;
  }

  // Height is enough: the computation reads nothing else from the tip and reaches the headers
  // through the canonical hash of each height.
  static BlockIndex tip_at(std::int64_t height) { return {.height = height}; }

  // The threshold equals the 90 blocks that bits 1 and 2 signal, so these deployments lock in with
  // nothing to spare.
  static Deployment deployment(std::uint8_t bit, std::int64_t timeout = 0) {
    return {.name = "fork", .bit = bit, .start_height = 0, .timeout = timeout, .period = 100, .threshold = 90};
  }

  // On an error the expectation fails and an empty report is returned, so the calling test carries
  // on without reading a missing value.
  static DeploymentReport state(const Deployment& d, std::int64_t tip_height) {
    auto computed = compute_deployment_state(ChainReader(*db_), d, tip_at(tip_height));
    EXPECT_TRUE(computed) << computed.error().message();
    return computed.value_or(DeploymentReport{});
  }

  static inline common::testing::TempDir* dir_ = nullptr;
  static inline store::DB* db_ = nullptr;
};

// Both ends of the range are inclusive, as the single-height range 90..90 shows. An inverted range
// and bit 32 give 0 rather than an error.
TEST_F(DeploymentsTest, CountsSignals) {
  const ChainReader reader(*db_);
  EXPECT_EQ(*count_signals(reader, 1, 0, 99), 90);
  EXPECT_EQ(*count_signals(reader, 1, 90, 90), 1);
  EXPECT_EQ(*count_signals(reader, 2, 0, 350), 90);
  EXPECT_EQ(*count_signals(reader, 29, 0, 350), 350);  // the genesis header has version 1
  EXPECT_EQ(*count_signals(reader, 32, 0, 350), 0);
  EXPECT_EQ(*count_signals(reader, 1, 5, 4), 0);
  // The chain ends at 350, so the walk reaches 351 and the blocks already counted are discarded.
  EXPECT_EQ(error_of(count_signals(reader, 1, 340, 351)).message(), "missing canonical hash");
}

// Tips lie on either side of period boundaries, since the state changes between periods. Bit 2
// signals in period 1, so it is still STARTED at tip 150 although 51 blocks have signalled by
// then.
TEST_F(DeploymentsTest, StatesThroughThePeriods) {
  const Deployment locks = {.name = "fork", .bit = 2, .start_height = 0, .period = 100, .threshold = 90};
  const struct {
    Deployment d;
    std::int64_t tip;
    DeploymentState state;
  } cases[] = {
      {locks, 99, DeploymentState::kStarted},
      {locks, 150, DeploymentState::kStarted},
      {locks, 250, DeploymentState::kLockedIn},
      {locks, 350, DeploymentState::kActive},
      {deployment(1), 150, DeploymentState::kLockedIn},
      {deployment(1), 250, DeploymentState::kActive},
      // 90 signals fall one short of a threshold of 91.
      {{.name = "fork", .bit = 1, .period = 100, .threshold = 91}, 250, DeploymentState::kStarted},
      {deployment(3, 200), 250, DeploymentState::kFailed},
      {deployment(3, 200), 199, DeploymentState::kStarted},
      // Locked in at the period 100..199; the walk stops at the timeout before it turns active.
      {deployment(2, 200), 350, DeploymentState::kLockedIn},
      {{.name = "fork", .bit = 2, .start_height = 300, .period = 100, .threshold = 90}, 250, DeploymentState::kDefined},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(state(c.d, c.tip).state, c.state) << "bit " << int(c.d.bit) << " tip " << c.tip;
  }
}

// Heights 100..150 all signal bit 2, which makes 51 blocks; the window end stays 199 although the
// chain is counted only up to the tip.
TEST_F(DeploymentsTest, StatsOfTheCurrentWindow) {
  const DeploymentReport report = state(deployment(2), 150);
  EXPECT_EQ(report.stats, (DeploymentStats{.name = "fork",
                                           .bit = 2,
                                           .state = DeploymentState::kStarted,
                                           .period = 100,
                                           .threshold = 90,
                                           .window_start = 100,
                                           .window_end = 199,
                                           .count = 51,
                                           .count_end = 150}));
  // A zero period returns before period and threshold are copied, so even a configured threshold
  // would not appear.
  EXPECT_EQ(state({.name = "x", .bit = 4, .period = 0}, 150).stats, (DeploymentStats{.name = "x", .bit = 4}));
  // Start period 3 lies after current period 1: period and threshold are already filled in, window
  // and count are not.
  EXPECT_EQ(state({.name = "x", .bit = 4, .start_height = 300, .period = 100, .threshold = 90}, 150).stats,
            (DeploymentStats{.name = "x", .bit = 4, .period = 100, .threshold = 90}));
}

// The steps build on one cache and their order matters: the later answers depend on which tip
// height was stored last.
TEST_F(DeploymentsTest, DashboardChecksAndCachesPerTipHeight) {
  params::ChainParams params = testing::easy_params();
  params.softfork_deployments = {deployment(2), {.name = "wide", .bit = 29, .period = 100, .threshold = 90}};
  DeploymentCache cache;
  const ChainReader reader(*db_);

  EXPECT_EQ(error_of(cache.dashboard(reader, params, "nope", tip_at(150))).message(), "unknown deployment");
  // Bit 29 exceeds the limit of 28, so the answer is DEFINED although the blocks from height 1 on
  // set that bit.
  auto disabled = cache.dashboard(reader, params, "wide", tip_at(150));
  ASSERT_TRUE(disabled);
  EXPECT_EQ(*disabled, (DeploymentReport{DeploymentState::kDefined,
                                         {.name = "wide", .bit = 29, .period = 100, .threshold = 90}}));
  EXPECT_EQ(cache.dashboard(reader, params, "fork", tip_at(250))->state, DeploymentState::kLockedIn);

  // Served from the cache while the tip height stays, even for another tip block of that height.
  params.softfork_deployments[0].threshold = 100;
  EXPECT_EQ(cache.dashboard(reader, params, "fork", tip_at(250))->state, DeploymentState::kLockedIn);
  // The new height forces a fresh computation, and 90 signals no longer reach the raised threshold
  // of 100.
  EXPECT_EQ(cache.dashboard(reader, params, "fork", tip_at(251))->state, DeploymentState::kStarted);
  // Storing height 251 dropped the entry for 250, so this is computed anew and no longer
  // LOCKED_IN.
  EXPECT_EQ(cache.dashboard(reader, params, "fork", tip_at(250))->state, DeploymentState::kStarted);
}

// Both limits are tested at their exact heights: V3 begins at its own height, while V2 is already
// refused at the sunset height. Minus one means V3 never starts and V2 never ends.
TEST(MigrationPolicy, FollowsTheActivationHeights) {
  params::ChainParams p = testing::easy_params();
  const auto policy = [&](std::int64_t v3, std::int64_t sunset, std::uint64_t height) {
    p.deploy.murok_v3 = v3;
    p.deploy.murok_native_sunset = sunset;
    return murok_migration_policy(p, height);
  };
  EXPECT_EQ(policy(0, 0, 0), (MurokMigrationPolicy{0, true, false}));
  EXPECT_EQ(policy(10, 20, 9), (MurokMigrationPolicy{9, false, true}));
  EXPECT_EQ(policy(10, 20, 10), (MurokMigrationPolicy{10, true, true}));
  EXPECT_EQ(policy(10, 20, 20), (MurokMigrationPolicy{20, true, false}));
  EXPECT_EQ(policy(-1, -1, 1'000'000), (MurokMigrationPolicy{1'000'000, false, true}));
}

}  // namespace
}  // namespace tarvel::chain
