/*
 * Drives the option functions end to end: each test registers the flags on a fresh record, most
 * parse an argument list, and the function under test then has its result compared with literal
 * values. The default values are spelled out here as well, so changing one of those in the
 * registration means changing it here too. No state is shared between tests.
 */
#include "tarvel/cli/node_options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tarvel/p2p/node.h"

namespace tarvel::cli {
namespace {

// Covers three cases at once: -listen has no configuration key and must be missing from the
// result, -metrics=false and -relay-prefer-443 repeat their defaults and must still appear, and
// hexadecimal 0x2000 must come out as 8192.
TEST(NodeOptions, OnlyOptionsGivenExplicitlyBecomeConfigurationKeys) {
  NodeOptions options;
  common::FlagSet flags("node");
  register_node_options(flags, options);
  // Boolean flags take their value after an equals sign or stand alone for true; the other flags
  // take the next word.
  const std::vector<std::string> args{"-datadir", "/srv/t", "-metrics=false", "-relay-port-min", "0x2000",
                                      "-db-cache-mb", "64", "-listen", "127.0.0.1:1", "-relay-prefer-443"};
  // An assertion rather than an expectation, since after a failed parse the comparison below would
  // say nothing useful.
  ASSERT_TRUE(flags.parse(args));
  EXPECT_EQ(explicit_config_keys(flags, options), (config::Keys{{"chain.datadir", "/srv/t"},
                                                                {"metrics.enable", "false"},
                                                                {"p2p.relay_port_min", "8192"},
                                                                {"p2p.relay_prefer_443", "true"},
                                                                {"storage.cache_mb", "64"}}));
}

// Nothing is parsed, so whatever the merge leaves alone still shows the value stored by
// registration; that is where 512 comes from.
TEST(NodeOptions, MergedConfigurationIsCopiedBack) {
  NodeOptions options;
  common::FlagSet flags("node");
  register_node_options(flags, options);
  config::Config merged;
  merged.chain.data_dir = "/var/lib/t";
  merged.storage.sync = "normal";
  // Takes effect only together with a non-empty sync mode, because copy_back checks the flag
  // inside that branch.
  merged.storage.sync_forced = true;
  merged.storage.cache_mb = 0;  // not above 0: the option keeps its value
  merged.p2p.relay = {"wss://a/ws", "wss://b/ws"};
  merged.p2p.relay_port_max = 9001;
  merged.metrics.enable = true;
  std::ostringstream out;
  copy_back(merged, options, out);
  EXPECT_EQ(options.datadir, "/var/lib/t");
  EXPECT_EQ(options.db_sync, "normal");
  EXPECT_EQ(options.db_cache_mb, 512);
  EXPECT_EQ(options.relay, "wss://a/ws,wss://b/ws");
  EXPECT_EQ(options.relay_bootstrap, "");
  EXPECT_EQ(options.relay_port_max, 9001);
  EXPECT_TRUE(options.metrics);
  EXPECT_EQ(out.str(), "[WARN] Mainnet detected: forcing db-sync to normal (fast is forbidden on mainnet)\n");
}

// Each watchdog option reaches its node setting; without options the watchdog stays off with the
// intervals and limits the help names.
TEST(NodeOptions, WatchdogOptionsSetTheNodesWatchdog) {
  using namespace std::chrono_literals;
  struct Row {
    std::vector<std::string> args;
    bool enable;
    common::Duration every, l1, l2, l3;
    double drop;
    std::int64_t rollback;
    common::Duration rollback_min;
    std::int64_t ibd_lag;
  };
  // The empty argument list pins the defaults. In the second row every value differs from its
  // default, and the durations differ from each other, so a forgotten or swapped assignment shows
  // up.
  const Row rows[] = {
      {{}, false, 5min, 30min, 1h, 2h, 0.5, 1, 6h, 200},
      {{"-watchdog", "-watchdog-every", "2m", "-watchdog-l1", "10m", "-watchdog-l2", "20m", "-watchdog-l3", "40m",
        "-watchdog-drop", "0.25", "-watchdog-rollback", "3", "-watchdog-rollback-min", "90m", "-watchdog-ibd-lag",
        "50"},
       true, 2min, 10min, 20min, 40min, 0.25, 3, 90min, 50},
  };
  for (const Row& row : rows) {
    // Created anew for each row, so that values parsed for one row cannot leak into the next.
    NodeOptions options;
    common::FlagSet flags("node");
    register_node_options(flags, options);
    ASSERT_TRUE(flags.parse(row.args));
    p2p::NodeSettings settings;
    apply_peer_sync_options(options, settings);
    EXPECT_EQ(settings.watchdog_enable, row.enable);
    EXPECT_EQ(settings.watchdog_check_every, row.every);
    EXPECT_EQ(settings.watchdog_level1_after, row.l1);
    EXPECT_EQ(settings.watchdog_level2_after, row.l2);
    EXPECT_EQ(settings.watchdog_level3_after, row.l3);
    EXPECT_EQ(settings.watchdog_drop_frac, row.drop);
    EXPECT_EQ(settings.watchdog_rollback_n, row.rollback);
    EXPECT_EQ(settings.watchdog_rollback_min, row.rollback_min);
    EXPECT_EQ(settings.watchdog_ibd_lag, row.ibd_lag);
  }
}

TEST(NodeOptions, SeedFollowingAndParallelDownloadOptionsReachTheNode) {
  using namespace std::chrono_literals;
  struct Row {
    std::vector<std::string> args;
    bool follow, prune;
    double gate;
    std::uint64_t max_lag;
    bool parallel;
    int parallel_max;
    common::Duration parallel_timeout;
  };
  // The second row flips each default, and its lag of 0 checks that zero is passed on and not
  // replaced by 8.
  const Row rows[] = {
      {{}, true, false, 0.95, 8, false, 128, 30s},
      {{"-sync-follow-seed=false", "-sync-prune-detached", "-sync-reorg-gate", "0.5", "-sync-reorg-max-lag", "0",
        "-sync-parallel", "-sync-parallel-max", "16", "-sync-parallel-timeout", "5s"},
       false, true, 0.5, 0, true, 16, 5s},
  };
  for (const Row& row : rows) {
    NodeOptions options;
    common::FlagSet flags("node");
    register_node_options(flags, options);
    ASSERT_TRUE(flags.parse(row.args));
    p2p::NodeSettings settings;
    apply_peer_sync_options(options, settings);
    EXPECT_EQ(settings.sync_follow_seed, row.follow);
    EXPECT_EQ(settings.sync_prune_detached, row.prune);
    // Exact comparison works even for 0.95, which has no exact binary form: both sides are
    // expected to come from the same nearest double, and the copy does no arithmetic.
    EXPECT_EQ(settings.sync_reorg_gate, row.gate);
    EXPECT_EQ(settings.sync_reorg_max_lag, row.max_lag);
    EXPECT_EQ(settings.parallel_sync_enable, row.parallel);
    EXPECT_EQ(settings.parallel_sync_max_in_flight, row.parallel_max);
    EXPECT_EQ(settings.parallel_sync_timeout, row.parallel_timeout);
  }
}

}  // namespace
}  // namespace tarvel::cli
