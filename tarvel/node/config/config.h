#pragma once
// The node configuration: five sections ("chain", "p2p", "storage", "metrics", "mempool") assembled
// once at start by load() from, in rising precedence, the built-in defaults, an optional JSON
// file, environment variables beginning with TARVEL_ and dotted keys ("storage.cache_mb") taken
// from the options the user gave explicitly on the command line. The node command copies the
// non-empty results over its own options.
//
// Every setting, with its file key, variable and dotted key:
//   chain.network            TARVEL_CHAIN_NETWORK          text; only "mainnet" is valid
//   chain.datadir            TARVEL_CHAIN_DATADIR          text
//   p2p.relay                TARVEL_P2P_RELAY              comma list (split_csv)
//   p2p.relay_auto           TARVEL_P2P_RELAY_AUTO         parse_bool
//   p2p.relay_bootstrap      TARVEL_P2P_RELAY_BOOTSTRAP    comma list
//   p2p.relay_port_min       TARVEL_P2P_RELAY_PORT_MIN     decimal integer, not trimmed
//   p2p.relay_port_max       TARVEL_P2P_RELAY_PORT_MAX     decimal integer, not trimmed
//   p2p.relay_prefer_443     TARVEL_P2P_RELAY_PREFER_443   parse_bool
//   p2p.relay_insecure_skip_verify  TARVEL_P2P_RELAY_INSECURE_SKIP_VERIFY  parse_bool
//   p2p.advertise            TARVEL_P2P_ADVERTISE          trimmed text
//   p2p.tx_rate_limit_per_s  TARVEL_P2P_TX_RATE_LIMIT      trimmed decimal integer
//   p2p.tx_rate_burst        TARVEL_P2P_TX_RATE_BURST      trimmed decimal integer
//   storage.backend          TARVEL_STORAGE_BACKEND        text: "lsm" or "filekv"
//   storage.path             TARVEL_STORAGE_PATH           text
//   storage.cache_mb         TARVEL_STORAGE_CACHE_MB       decimal integer, not trimmed
//   storage.sync             TARVEL_STORAGE_SYNC           text: "safe", "normal" or "fast"
//   metrics.enable           TARVEL_METRICS_ENABLE         trimmed, lower-cased: "1" "true" "yes" "on"
//                                                          are true, any other text false
//   metrics.listen           TARVEL_METRICS_LISTEN         text
//   mempool.max_bytes        TARVEL_MEMPOOL_MAX_BYTES      trimmed decimal unsigned 64
// A decimal integer is an optional sign and digits; a variable or key whose text does not parse
// (or does not fit) is skipped and the field keeps its value.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tarvel::config {

struct ChainConfig {
  std::string network = "mainnet";
  std::string data_dir = "./data";
};

struct P2pConfig {
  std::vector<std::string> relay;  // gateway URLs; empty with relay_auto: the parameters' list
  bool relay_auto = true;
  std::vector<std::string> relay_bootstrap;  // no built-in bootstrap hosts: a setting
  std::int64_t relay_port_min = 8440;
  std::int64_t relay_port_max = 8450;
  bool relay_prefer_443 = true;
  bool relay_insecure_skip_verify = false;
  std::string advertise;  // read and trimmed; nothing consumes it
  std::int64_t tx_rate_limit_per_s = 0;  // 0 keeps the chain parameter
  std::int64_t tx_rate_burst = 0;        // 0 keeps the chain parameter
};

struct StorageConfig {
  std::string backend = "lsm";
  std::string path;  // store path override
  std::int64_t cache_mb = 512;
  std::string sync = "safe";
  // Not a setting: load() sets it when it turned "fast" into "normal" on mainnet, so the node
  // command can warn.
  bool sync_forced = false;
};

struct MetricsConfig {
  bool enable = false;
  std::string listen = "127.0.0.1:19090";
};

struct MempoolConfig {
  std::uint64_t max_bytes = 0;  // 0 keeps the chain parameter
};

// A value-initialised Config holds the built-in defaults.
struct Config {
  ChainConfig chain;
  P2pConfig p2p;
  StorageConfig storage;
  MetricsConfig metrics;
  MempoolConfig mempool;
};

// Looks up an environment variable; nullopt when it is not set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process's environment, read at each lookup.
Environment process_environment();

// Dotted key ("storage.cache_mb") to the text the user gave for it.
using Keys = std::map<std::string, std::string, std::less<>>;

// The finished configuration, in this order: defaults; the JSON file at `path` when `path` is not
// blank (read exactly as passed); every variable of `env` that is set and not empty; every dotted
// key of `keys` with non-empty text; then normalised (network, back end and sync mode trimmed and
// lower-cased, "fast" sync on mainnet turned into "normal" with sync_forced, advertise trimmed)
// and validated.
// Errors, each without a record: "read config file: %w"; "parse config file: %w" for a file that is
// not well-formed JSON or holds a value of the wrong type; then the first failing check of
// "invalid chain.network: %q", "invalid storage.backend: %q", "invalid storage.sync: %q",
// "invalid storage.cache_mb: %d", "invalid p2p tx rate limits" (a negative rate or burst),
// "invalid p2p relay port range: %d..%d" (a negative bound, or the maximum below the minimum).
common::Result<Config> load(std::string_view path, const Keys& keys, const Environment& env = process_environment());

// load() after the file is read: `file_text` is the file's content, nullopt when there is no file.
// The same steps and errors, the read error aside.
common::Result<Config> assemble(std::optional<std::string_view> file_text, const Keys& keys, const Environment& env);

// Splits at every ',', trims each piece and drops the empty ones, keeping the order.
std::vector<std::string> split_csv(std::string_view text);

// Trimmed and lower-cased: "1" "y" "yes" "on" "true" give true, "0" "n" "no" "off" "false" give
// false, any other text gives `current`.
bool parse_bool(std::string_view text, bool current);

}  // namespace tarvel::config
