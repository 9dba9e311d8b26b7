#include "tarvel/cli/node_options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tarvel::cli {
namespace {

TEST(NodeOptions, OnlyOptionsGivenExplicitlyBecomeConfigurationKeys) {
  NodeOptions options;
  common::FlagSet flags("node");
  register_node_options(flags, options);
  const std::vector<std::string> args{"-datadir", "/srv/t", "-metrics=false", "-relay-port-min", "0x2000",
                                      "-db-cache-mb", "64", "-listen", "127.0.0.1:1", "-relay-prefer-443"};
  ASSERT_TRUE(flags.parse(args));
  EXPECT_EQ(explicit_config_keys(flags, options), (config::Keys{{"chain.datadir", "/srv/t"},
                                                                {"metrics.enable", "false"},
                                                                {"p2p.relay_port_min", "8192"},
                                                                {"p2p.relay_prefer_443", "true"},
                                                                {"storage.cache_mb", "64"}}));
}

TEST(NodeOptions, MergedConfigurationIsCopiedBack) {
  NodeOptions options;
  common::FlagSet flags("node");
  register_node_options(flags, options);
  config::Config merged;
  merged.chain.data_dir = "/var/lib/t";
  merged.storage.sync = "normal";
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

}  // namespace
}  // namespace tarvel::cli
