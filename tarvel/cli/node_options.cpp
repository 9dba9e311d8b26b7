/*
 * Declares the node command's flags and moves their values between three forms: the option record,
 * textual configuration keys, and the settings structs of the peer node and the miner. The
 * intended order is registration, parsing, collecting the explicit keys, merging them elsewhere
 * with other configuration, and then copying the merged result back into the same record. That
 * record is the shared state: the flag set writes into it and the later steps read it. The key
 * collection has to come before the copy-back, which overwrites the values it reads, and the miner
 * settings come after it because they take the data directory from the record.
 */
#include "tarvel/cli/node_options.h"

#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "common/duration.h"
#include "common/strconv.h"
#include "tarvel/node/tunnel/tunnel.h"
#include "tarvel/p2p/node.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/state/murokconsensus/backend.h"

namespace tarvel::cli {
namespace {

using namespace std::chrono_literals;

// The in-node miner's interval when -mine-every is 0: the chain's target spacing.
std::string default_mine_interval() {
  // The local variable does not hide the namespace of the same name: in front of `::`, name lookup
  // considers only namespaces, types and templates. Passing an empty environment, where the query
  // commands pass process_env() to resolve their token, keeps the help text from depending on the
  // caller's variables.
  auto params = params::active(params::empty_env());
  // The spacing is a plain count of seconds, so it is wrapped in a chrono type before formatting;
  // 120, for example, becomes a two-minute duration. If the parameters can't be had, a phrase
  // takes the number's place, so registering the options does not fail because of a help text.
  return params ? common::format_duration(std::chrono::seconds(params->target_spacing)) : "its target spacing";
}

// Joins without quoting or escaping, so an item that itself holds a comma can't be told from two
// items afterwards. An empty list gives an empty string.
std::string join_csv(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    // The test looks at the text built so far, not at the item's position. Empty items at the
    // front therefore leave no comma, while later ones do: {"", "a"} gives "a", and {"a", "", "b"}
    // gives "a,,b".
    if (!out.empty()) out += ",";
    out += item;
  }
  return out;
}

// An option that becomes a configuration key, with its value as text.
struct KeyedOption {
  // Name without the leading dash, spelled exactly as in register_node_options, because
  // explicit_config_keys hands it to is_set. Both views in this struct refer to string literals,
  // which live as long as the static table.
  std::string_view option;
  std::string_view key;
  // Reads the parsed field rather than the words typed, so numbers come out in decimal whatever
  // notation the user chose: 0x2000 becomes "8192".
  std::function<std::string(const NodeOptions&)> text;
};

// The table decides which options can reach the configuration at all; an option without a row,
// such as -listen, stays in NodeOptions even when given explicitly. A new row needs a matching
// registration, and also a line in copy_back if the merged value is to return to the option.
const std::vector<KeyedOption>& keyed_options() {
  // Built once, on the first call, and shared by later calls. Initialisation of a function-local
  // static is thread-safe in C++, and the returned reference stays valid until the program's
  // static objects are destroyed.
  static const std::vector<KeyedOption> table = {
      {"net", "chain.network", [](const NodeOptions& o) { return o.net; }},
      {"datadir", "chain.datadir", [](const NodeOptions& o) { return o.datadir; }},
      {"db-backend", "storage.backend", [](const NodeOptions& o) { return o.db_backend; }},
      {"db-path", "storage.path", [](const NodeOptions& o) { return o.db_path; }},
      {"db-cache-mb", "storage.cache_mb", [](const NodeOptions& o) { return std::to_string(o.db_cache_mb); }},
      {"db-sync", "storage.sync", [](const NodeOptions& o) { return o.db_sync; }},
      {"metrics", "metrics.enable", [](const NodeOptions& o) { return std::string(common::format_bool(o.metrics)); }},
      {"metrics-listen", "metrics.listen", [](const NodeOptions& o) { return o.metrics_listen; }},
      {"relay", "p2p.relay", [](const NodeOptions& o) { return o.relay; }},
      {"relay-auto", "p2p.relay_auto",
       [](const NodeOptions& o) { return std::string(common::format_bool(o.relay_auto)); }},
      {"relay-bootstrap", "p2p.relay_bootstrap", [](const NodeOptions& o) { return o.relay_bootstrap; }},
      {"relay-port-min", "p2p.relay_port_min", [](const NodeOptions& o) { return std::to_string(o.relay_port_min); }},
      {"relay-port-max", "p2p.relay_port_max", [](const NodeOptions& o) { return std::to_string(o.relay_port_max); }},
      {"relay-prefer-443", "p2p.relay_prefer_443",
       [](const NodeOptions& o) { return std::string(common::format_bool(o.relay_prefer_443)); }},
      {"relay-insecure-skip-verify", "p2p.relay_insecure_skip_verify",
       [](const NodeOptions& o) { return std::string(common::format_bool(o.relay_insecure_skip_verify)); }},
  };
  // Booleans and integers were turned into text by the rows themselves, so callers handle one
  // value type for the whole table.
  return table;
}

}  // namespace

// Registration already stores the defaults in the record, before any parsing, and so replaces the
// zero and false initialisers of NodeOptions. A record that was never registered holds different
// values: db_cache_mb is 0 there and 512 here. The flag set keeps writing to these fields when it
// parses, so the record must stay at the same address until then.
void register_node_options(common::FlagSet& f, NodeOptions& o) {
  f.string_var(&o.config, "config", "", "path to config file (json)");
  f.string_var(&o.net, "net", "mainnet", "mainnet");
  f.string_var(&o.datadir, "datadir", "./data", "data dir");
  f.string_var(&o.db_backend, "db-backend", "lsm", "key-value backend: filekv|lsm");
  f.int_var(&o.db_cache_mb, "db-cache-mb", 512, "lsm block cache size in MiB (ignored for filekv)");
  f.string_var(&o.db_sync, "db-sync", "safe", "lsm sync mode: safe|normal|fast (fast for development only)");
  f.string_var(&o.db_path, "db-path", "", "override db path (advanced)");
  f.bool_var(&o.prune, "prune", false, "enable automatic pruning of raw blocks + undo data (ops; not consensus)");
  f.int64_var(&o.prune_keep, "prune-keep", 2016, "number of most recent blocks to keep raw+undo for reorg safety");
  f.int64_var(&o.prune_min_free_gb, "prune-min-free-gb", 10,
              "trigger pruning when disk free space drops below this threshold (GiB)");
  f.duration_var(&o.prune_check_every, "prune-check-every", 6h, "how often to check disk free space for pruning");
  f.duration_var(&o.prune_min_interval, "prune-min-interval", 6h, "minimum time between prune runs");
  f.bool_var(&o.watchdog, "watchdog", false, "enable watchdog self-healing (ops; not consensus)");
  f.duration_var(&o.watchdog_every, "watchdog-every", 5min, "watchdog check interval");
  // The three stall thresholds are independent options, so a change to one default should keep
  // them ascending. With 30min, 1h and 2h, a stall of 90 minutes has passed levels 1 and 2 but not
  // level 3.
  f.duration_var(&o.watchdog_l1, "watchdog-l1", 30min, "stall duration to trigger Level-1 getheaders refresh");
  f.duration_var(&o.watchdog_l2, "watchdog-l2", 1h,
                 "stall duration to trigger Level-2 topology shift (drop outbound peers)");
  f.duration_var(&o.watchdog_l3, "watchdog-l3", 2h,
                 "stall duration to trigger Level-3 micro-rollback (near tip only)");
  // A fraction, not a percentage: 0.5 of eight outbound peers is four.
  f.float64_var(&o.watchdog_drop, "watchdog-drop", 0.5, "fraction of outbound peers to drop at Level-2");
  f.int64_var(&o.watchdog_rollback, "watchdog-rollback", 1, "how many blocks to rewind at Level-3 (micro-rollback)");
  f.duration_var(&o.watchdog_rollback_min, "watchdog-rollback-min", 6h, "minimum interval between micro-rollbacks");
  // Going by the help, the limit itself still counts as near the tip: a lag of exactly 200 leaves
  // levels 2 and 3 enabled, and 201 disables them.
  f.int64_var(&o.watchdog_ibd_lag, "watchdog-ibd-lag", 200,
              "disable watchdog L2/L3 when remote tip - local height exceeds this lag (IBD/catch-up)");
  f.bool_var(&o.checkpoint, "checkpoint", true, "enable hardcoded checkpoints (recommended on mainnet; policy)");
  f.bool_var(&o.assumevalid, "assumevalid", false,
             "skip script verification for blocks at/below AssumeValidHeight (requires checkpoints; ops/perf)");
  // The marker for "not overridden" is -1 and not 0, which keeps height 0 available as a real
  // value. It exists only after registration, since the struct's own initialiser is 0.
  f.int64_var(&o.assumevalid_height, "assumevalid-height", -1,
              "override assumevalid height; -1 uses latest checkpoint height");
  f.bool_var(&o.metrics, "metrics", false, "enable /metrics exporter");
  f.string_var(&o.metrics_listen, "metrics-listen", "127.0.0.1:19090", "metrics listen addr");
  f.string_var(&o.listen, "listen", "127.0.0.1:28444", "listen addr");
  f.bool_var(&o.auto_ports, "auto-ports", false, "auto-pick free listen/rpc ports if taken");
  f.int_var(&o.port_offset, "port-offset", 0,
            "add offset to listen/rpc ports (useful for running multiple nodes on one machine)");
  f.string_var(&o.connect, "connect", "", "connect addr");
  f.int_var(&o.minpeers, "minpeers", 8, "minimum outbound+inbound peer pool");
  f.string_var(&o.seeds, "seeds", "", "override seeds (comma-separated host[:port])");
  f.string_var(&o.dnsseeds, "dnsseeds", "",
               "override DNS seeds (comma-separated host[:port]); used as last-resort fallback");
  f.string_var(&o.seed_manifest_url, "seed-manifest-url", "", "comma-separated signed seed manifest URLs");
  f.string_var(&o.seed_manifest_pubkey, "seed-manifest-pubkey", "",
               "comma-separated Dilithium2 public keys (hex) used to verify seed manifests");
  f.bool_var(&o.nat_map, "nat-map", true, "enable best-effort direct NAT mapping (UPnP/NAT-PMP)");
  f.string_var(&o.relay, "relay", "",
               "optional relay gateways (comma-separated ws/wss urls); enables multi-gateway failover");
  // Defaults to true while -relay defaults to empty, so without any relay option the condition for
  // the built-in gateways is met.
  f.bool_var(&o.relay_auto, "relay-auto", true, "if true and -relay empty, use params.RelayGateways");
  f.string_var(&o.relay_bootstrap, "relay-bootstrap", "",
               "bootstrap relay hosts (IP or hostname), used when -relay is empty");
  // Both ends belong to the range, so the defaults 8440 to 8450 cover eleven ports.
  f.int_var(&o.relay_port_min, "relay-port-min", 8440, "relay bootstrap port range min (inclusive)");
  f.int_var(&o.relay_port_max, "relay-port-max", 8450, "relay bootstrap port range max (inclusive)");
  f.bool_var(&o.relay_prefer_443, "relay-prefer-443", true,
             "prefer wss://host/ws (443) first when expanding -relay-bootstrap hosts; falls back to "
             "-relay-port-min..max");
  f.bool_var(&o.relay_insecure_skip_verify, "relay-insecure-skip-verify", false,
             "DEBUG ONLY: skip TLS certificate verification for wss relay connections (do not use in production)");
  f.string_var(&o.genesis_url, "genesis-url", "",
               "comma-separated genesis JSON urls to try when local genesis is missing");
  f.bool_var(&o.auto_genesis, "auto-genesis", false, "if genesis is missing, try genesis-url then stop with setup UI");
  f.string_var(&o.tunnel, "tunnel", "", "optional tunnel mode: external");
  f.string_var(&o.tunnel_token, "tunnel-token", "", "tunnel auth token; prefer -tunnel-token-file or -tunnel-token-env");
  f.string_var(&o.tunnel_token_file, "tunnel-token-file", "", "read tunnel token from file");
  f.string_var(&o.tunnel_token_env, "tunnel-token-env", "", "read tunnel token from env var when -tunnel-token is empty");
  // Runs in the opposite direction to -tunnel-token-env: that option names the variable the token
  // is read from, this one the variable through which it is passed on.
  f.string_var(&o.tunnel_token_var, "tunnel-token-var", std::string(tunnel::kDefaultTunnelTokenVar),
               "environment variable that hands the token to the tunnel program");
  f.string_var(&o.tunnel_bin, "tunnel-bin", std::string(tunnel::kDefaultTunnelProgram), "tunnel binary path");
  f.bool_var(&o.tunnel_expose_p2p, "tunnel-expose-p2p", false,
             "auto-expose P2P listen via tunnel (generates ingress config)");
  f.bool_var(&o.tunnel_expose_http, "tunnel-expose-http", false,
             "auto-expose HTTP dashboard via tunnel (generates ingress config)");
  f.string_var(&o.tunnel_host_p2p, "tunnel-host-p2p", "", "optional hostname for P2P ingress");
  f.string_var(&o.tunnel_host_http, "tunnel-host-http", "", "optional hostname for HTTP ingress");
  f.string_var(&o.http, "http", "", "optional http addr for dashboard (e.g. 127.0.0.1:8080)");
  f.bool_var(&o.http_public, "http-public", false, "allow -http on a non-loopback address (the dashboard has no login)");
  f.string_var(&o.rpc, "rpc", "127.0.0.1:28555", "optional JSON-RPC addr (default loopback; set empty to disable)");
  f.string_var(&o.rpc_token, "rpc-token", "", "RPC auth token; if empty, RPC is read-only and loopback-only");
  f.string_var(&o.rpc_token_file, "rpc-token-file", "", "read RPC token from file");
  f.string_var(&o.rpc_token_env, "rpc-token-env", "TARVEL_RPC_TOKEN", "read RPC token from env var when -rpc-token is empty");
  // Two limits appear in this text: the first bounds what a user may ask for, the second what 0
  // resolves to. Formatting them from the constants keeps the help in step with the code.
  // Registration only describes the range and does not check a given value against it.
  f.int64_var(&o.verify_threads, "verify-threads", 0,
              fmt::format("threads that verify the transfer proofs of a block, 0 to {} (0: the machine's cores, at "
                          "most {})",
                          kMaxVerifyThreads, murokconsensus::kMaxDefaultVerifyThreads));
  // In this option and the policy overrides after it, 0 means "use the default", so a limit of
  // zero cannot be requested through them.
  f.uint64_var(&o.verifybudgetmax, "verifybudgetmax", 0, "override VerifyBudgetMax (policy; 0 uses network default)");
  f.uint64_var(&o.verifybudgetrefill, "verifybudgetrefill", 0,
               "override VerifyBudgetRefillPerS (policy; 0 uses derived/default)");
  f.uint_var(&o.ringquotapct, "ringquotapct", 0, "override RingQuotaPct (policy; 0 uses network default)");
  f.uint_var(&o.ringcostbase, "ringcostbase", 0, "override RingVerifyCostBase (policy; 0 uses network default)");
  f.uint_var(&o.ringcostunit, "ringcostunit", 0, "override RingVerifyCostPerMember (policy; 0 uses network default)");
  f.bool_var(&o.mine, "mine", false, "enable in-node mining on mainnet");
  f.bool_var(&o.mine_unsafe, "mine-unsafe", false,
             "legacy compatibility flag retained for CLI compatibility in mainnet-only build");
  f.string_var(&o.mine_address, "mine-address", "",
               "payout address for in-node mining (preferred: muroknative tvlr1..., legacy: bech32 p2wpkh)");
  f.string_var(&o.mine_msg, "mine-msg", "node", "coinbase message tag for in-node mining");
  // Stays 0 in the record when not given; the spacing is merely quoted in the help, and whoever
  // receives the mining options has to give 0 its meaning.
  f.duration_var(&o.mine_every, "mine-every", 0s,
                 fmt::format("pause between in-node mining attempts (e.g. 500ms, 2s); 0 pauses for the chain's target "
                             "spacing, {}",
                             default_mine_interval()));
  // Kept in a field of its own. node_miner_options passes on mine_every alone, so an alias value
  // counts only if it has been moved into mine_every before that call.
  f.duration_var(&o.mine_interval, "mine-interval", 0s, "alias of -mine-every (e.g. 5s); if set, overrides -mine-every");
  f.string_var(&o.pool_config, "pool-config", "",
               "optional Tarvel PPLNS pool config; when set, mine to its primary tvlr1 coinbase recipient and update "
               "weighted payout accounting");
  f.bool_var(&o.require_peers_for_mining, "require-peers-for-mining", true,
             "if true, skip automatic mining ticks until at least one peer is connected");
  f.bool_var(&o.mine_sync_safe, "mine-sync-safe", true,
             "CR5T17: if true, allow hot-plug miners to start immediately but skip mining until local tip is caught "
             "up to observed remote tip");
  f.int64_var(&o.mine_sync_max_lag, "mine-sync-max-lag", 0,
              "CR5T17: maximum remote_tip-local_tip lag allowed before mining; 0 means exact tip match");
  f.duration_var(&o.mine_startup_jitter, "mine-startup-jitter", 20s,
                 "CR5T17: randomized startup delay before first sync-safe mining attempt, reducing same-height races");
  f.duration_var(&o.mine_tick_jitter, "mine-tick-jitter", 30s,
                 "CR5T17: randomized per-tick delay added to mine interval, reducing simultaneous miners and stale "
                 "blocks");
  f.duration_var(&o.mine_min_tip_age, "mine-min-tip-age", 3s,
                 "CR5T17: minimum age after last synced block before local mining may attempt a new block");
  f.bool_var(&o.sync_follow_seed, "sync-follow-seed", true,
             "if true, outbound node rewinds to the seed peer's fork point on divergence and re-syncs");
  f.bool_var(&o.sync_prune_detached, "sync-prune-detached", false,
             "if true, delete detached blocks during rewind (irreversible; mainly for mainnet)");
  f.float64_var(&o.sync_reorg_gate, "sync-reorg-gate", 0.95,
                "minimum sync progress (0..1) required before allowing aggressive rewind when -sync-follow-seed is "
                "enabled");
  f.uint64_var(&o.sync_reorg_max_lag, "sync-reorg-max-lag", 8,
               "only allow aggressive rewind when local tip is within this many blocks of the peer tip (0 disables)");
  f.bool_var(&o.sync_parallel, "sync-parallel", false,
             "enable parallel block body fetching (in-flight pipeline; ops/perf)");
  f.int_var(&o.sync_parallel_max, "sync-parallel-max", 128, "max in-flight block requests when -sync-parallel is enabled");
  f.duration_var(&o.sync_parallel_timeout, "sync-parallel-timeout", 30s, "per-block request timeout for -sync-parallel");
}

// Assigns just the fields listed and leaves the rest of the settings as the caller had them. Zeros
// pass through too, which matters for sync_reorg_max_lag, where the help gives 0 the meaning
// "disabled".
void apply_peer_sync_options(const NodeOptions& o, p2p::NodeSettings& s) {
  s.sync_follow_seed = o.sync_follow_seed;
  s.sync_prune_detached = o.sync_prune_detached;
  s.sync_reorg_gate = o.sync_reorg_gate;
  s.sync_reorg_max_lag = o.sync_reorg_max_lag;
  s.parallel_sync_enable = o.sync_parallel;
  s.parallel_sync_max_in_flight = o.sync_parallel_max;
  s.parallel_sync_timeout = o.sync_parallel_timeout;
  s.watchdog_enable = o.watchdog;
  s.watchdog_check_every = o.watchdog_every;
  s.watchdog_level1_after = o.watchdog_l1;
  s.watchdog_level2_after = o.watchdog_l2;
  s.watchdog_level3_after = o.watchdog_l3;
  s.watchdog_drop_frac = o.watchdog_drop;
  s.watchdog_rollback_n = o.watchdog_rollback;
  s.watchdog_rollback_min = o.watchdog_rollback_min;
  s.watchdog_ibd_lag = o.watchdog_ibd_lag;
}

mining::NodeMinerOptions node_miner_options(const NodeOptions& o) {
  // Designated initialisers must follow the order in which NodeMinerOptions declares its members,
  // so reordering lines here, or members there, can stop the build. A member left out would
  // silently take its default.
  return {.mine = o.mine,
          .datadir = o.datadir,
          .mine_address = o.mine_address,
          .mine_msg = o.mine_msg,
          .mine_every = o.mine_every,
          .pool_config = o.pool_config,
          .require_peers_for_mining = o.require_peers_for_mining,
          .mine_sync_safe = o.mine_sync_safe,
          .mine_sync_max_lag = o.mine_sync_max_lag,
          .mine_startup_jitter = o.mine_startup_jitter,
          .mine_tick_jitter = o.mine_tick_jitter,
          .mine_min_tip_age = o.mine_min_tip_age};
}

// Must see the record as the command line left it, before copy_back changes it.
config::Keys explicit_config_keys(const common::FlagSet& flags, const NodeOptions& options) {
  config::Keys keys;
  for (const KeyedOption& entry : keyed_options()) {
    // Asks whether the option was given, not whether it differs from its default. An explicit
    // -metrics=false therefore yields a key although false is the default, while an untouched
    // default yields none and cannot pass for a user's choice.
    if (flags.is_set(entry.option)) keys.emplace(entry.key, entry.text(options));
  }
  return keys;
}

// Expects a complete merged configuration. Most texts and the cache size are guarded, so an empty
// or non-positive value keeps the option as it was; the booleans, the relay list and the relay
// ports are taken over unconditionally, so a value missing from `merged` replaces the option with
// whatever the Config object holds.
void copy_back(const config::Config& merged, NodeOptions& o, std::ostream& out) {
  if (!merged.chain.network.empty()) o.net = merged.chain.network;
  if (!merged.chain.data_dir.empty()) o.datadir = merged.chain.data_dir;
  if (!merged.storage.backend.empty()) o.db_backend = merged.storage.backend;
  // A merged 0 or negative size keeps the present one, for instance the registered 512.
  if (merged.storage.cache_mb > 0) o.db_cache_mb = merged.storage.cache_mb;
  if (!merged.storage.sync.empty()) {
    // Assigned before the warning is written, because the message prints the option and must show
    // the forced mode.
    o.db_sync = merged.storage.sync;
    if (merged.storage.sync_forced) {
      out << "[WARN] Mainnet detected: forcing db-sync to " << o.db_sync << " (fast is forbidden on mainnet)\n";
    }
  }
  if (!merged.storage.path.empty()) o.db_path = merged.storage.path;
  // A boolean has no "empty" state to test for, so false in the merged configuration switches the
  // exporter off.
  o.metrics = merged.metrics.enable;
  if (!merged.metrics.listen.empty()) o.metrics_listen = merged.metrics.listen;
  // Unlike relay_bootstrap below, an empty list clears the option. Emptiness carries meaning here:
  // according to the help, relay_auto acts only when -relay is empty.
  o.relay = join_csv(merged.p2p.relay);
  o.relay_auto = merged.p2p.relay_auto;
  if (!merged.p2p.relay_bootstrap.empty()) o.relay_bootstrap = join_csv(merged.p2p.relay_bootstrap);
  o.relay_port_min = merged.p2p.relay_port_min;
  o.relay_port_max = merged.p2p.relay_port_max;
  o.relay_prefer_443 = merged.p2p.relay_prefer_443;
  o.relay_insecure_skip_verify = merged.p2p.relay_insecure_skip_verify;
}

}  // namespace tarvel::cli
