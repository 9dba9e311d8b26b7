#pragma once
// The options of the node command: one record, its registration on a FlagSet in the order the help
// lists them, the configuration keys of the options given explicitly, and the copy-back of the
// merged configuration into the options.

#include <cstdint>
#include <ostream>
#include <string>

#include "common/duration.h"
#include "common/flags.h"
#include "tarvel/node/config/config.h"
#include "tarvel/node/mining/node_miner.h"

namespace tarvel::p2p {
struct NodeSettings;
}

namespace tarvel::cli {

// The most threads -verify-threads may ask for.
inline constexpr std::int64_t kMaxVerifyThreads = 64;

struct NodeOptions {
  std::string config, net, datadir, db_backend;
  std::int64_t db_cache_mb = 0;
  std::string db_sync, db_path;

  bool prune = false;
  std::int64_t prune_keep = 0, prune_min_free_gb = 0;
  common::Duration prune_check_every{}, prune_min_interval{};

  bool watchdog = false;
  common::Duration watchdog_every{}, watchdog_l1{}, watchdog_l2{}, watchdog_l3{};
  double watchdog_drop = 0;
  std::int64_t watchdog_rollback = 0;
  common::Duration watchdog_rollback_min{};
  std::int64_t watchdog_ibd_lag = 0;

  bool checkpoint = false, assumevalid = false;
  std::int64_t assumevalid_height = 0;

  bool metrics = false;
  std::string metrics_listen, listen;
  bool auto_ports = false;
  std::int64_t port_offset = 0;
  std::string connect;
  std::int64_t minpeers = 0;
  std::string seeds, dnsseeds, seed_manifest_url, seed_manifest_pubkey;
  bool nat_map = false;

  std::string relay;
  bool relay_auto = false;
  std::string relay_bootstrap;
  std::int64_t relay_port_min = 0, relay_port_max = 0;
  bool relay_prefer_443 = false, relay_insecure_skip_verify = false;

  std::string genesis_url;
  bool auto_genesis = false;

  std::string tunnel, tunnel_token, tunnel_token_file, tunnel_token_env, tunnel_token_var, tunnel_bin;
  bool tunnel_expose_p2p = false, tunnel_expose_http = false;
  std::string tunnel_host_p2p, tunnel_host_http;

  std::string http, rpc, rpc_token, rpc_token_file, rpc_token_env;
  bool http_public = false;

  std::int64_t verify_threads = 0;
  std::uint64_t verifybudgetmax = 0, verifybudgetrefill = 0, ringquotapct = 0, ringcostbase = 0, ringcostunit = 0;

  bool mine = false, mine_unsafe = false;
  std::string mine_address, mine_msg;
  common::Duration mine_every{}, mine_interval{};
  std::string pool_config;
  bool require_peers_for_mining = false, mine_sync_safe = false;
  std::int64_t mine_sync_max_lag = 0;
  common::Duration mine_startup_jitter{}, mine_tick_jitter{}, mine_min_tip_age{};

  bool sync_follow_seed = false, sync_prune_detached = false;
  double sync_reorg_gate = 0;
  std::uint64_t sync_reorg_max_lag = 0;
  bool sync_parallel = false;
  std::int64_t sync_parallel_max = 0;
  common::Duration sync_parallel_timeout{};
};

// Registers every option with its default and help text, bound to `options`.
// REQUIRES: `options` outlives `flags`.
void register_node_options(common::FlagSet& flags, NodeOptions& options);

// The configuration keys of the options given explicitly on the command line, each with the
// option's value as text ("true"/"false", decimal, or the text as given).
config::Keys explicit_config_keys(const common::FlagSet& flags, const NodeOptions& options);

// Copies the seed-following, parallel download and stall watchdog options into the peer node's
// settings, unchanged (the node repairs unusable values when it starts those tasks).
void apply_peer_sync_options(const NodeOptions& options, p2p::NodeSettings& settings);

// The mining options, unchanged.
mining::NodeMinerOptions node_miner_options(const NodeOptions& options);

// Copies the merged configuration back into the options; when the configuration forced the sync
// mode, writes the mainnet warning line to `out`.
void copy_back(const config::Config& merged, NodeOptions& options, std::ostream& out);

}  // namespace tarvel::cli
