#pragma once
// The one network this build knows, "mainnet": every consensus constant, policy default, address
// prefix, seed list, activation height and genesis field, plus the checkpoint table helpers.
// Nothing here keeps process-wide state or ends the process: every function returns values, and the
// command that needs a parameter set decides what an error means (the node prints it and exits 1).

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/env_lookup.h"
#include "common/error.h"
#include "tarvel/protocol/hash/hash.h"

namespace tarvel::params {

using Network = std::string;

// Activation heights. A height H activates a rule at every block height h with H >= 0 and h >= H;
// a negative H means never. The sunset is read the other way round: version-1/2 native
// transactions are allowed while murok_native_sunset < 0 or h < murok_native_sunset.
struct Deployments {
  std::int64_t pqc = 0;                  // post-quantum signature witness (record type 258)
  std::int64_t ring = 0;                 // hybrid ring witness (record type 64)
  std::int64_t murok_v3 = 0;             // version-3 Murok-native transactions
  std::int64_t murok_native_sunset = 0;  // end of version-1/2 Murok-native transactions
};

// One version-bit soft fork.
struct Deployment {
  std::string name;
  std::uint8_t bit = 0;
  std::int64_t start_height = 0;
  std::int64_t timeout = 0;
  std::int64_t period = 0;
  std::int64_t threshold = 0;
};

enum class DeploymentState : std::uint8_t { kDefined = 0, kStarted = 1, kLockedIn = 2, kActive = 3, kFailed = 4 };

// "DEFINED", "STARTED", "LOCKED_IN", "ACTIVE", "FAILED"; any other value "UNKNOWN(<n>)".
std::string to_string(DeploymentState state);

struct CheckpointEntry {
  std::int64_t height = 0;
  std::string hash_le;  // 64 hex characters, stored byte order
};

using CheckpointMap = std::map<std::int64_t, hash::Hash>;

struct ChainParams {
  Network net;
  std::string chain_id;
  std::uint32_t magic = 0;
  std::uint16_t default_port = 0;
  std::uint32_t pow_limit_bits = 0;
  std::uint32_t target_spacing = 0;
  std::uint32_t retarget_interval = 0;
  std::uint32_t asert_half_life = 0;
  std::uint32_t max_future_drift = 0;
  std::int64_t max_reorg_depth = 0;
  // Null until built; Active always fills it.
  std::optional<CheckpointMap> checkpoints;
  bool assume_valid = false;
  std::int64_t assume_valid_height = 0;
  std::uint32_t coinbase_maturity = 0;
  std::uint32_t max_block_weight = 0;
  std::uint32_t max_tx_weight = 0;
  std::uint32_t max_witness_ext_bytes = 0;
  std::uint64_t min_relay_fee_rate = 0;  // base units per 1000 weight units
  std::uint64_t verify_cost_to_weight = 0;
  std::uint64_t verify_budget_max = 0;
  std::uint64_t verify_budget_refill_per_s = 0;
  bool verify_budget_max_overridden = false;
  bool verify_budget_refill_overridden = false;
  std::uint32_t ring_verify_cost_base = 0;
  std::uint32_t ring_verify_cost_per_member = 0;
  std::uint32_t ring_quota_pct = 0;  // 0..100
  bool ring_quota_pct_overridden = false;
  bool ring_cost_base_overridden = false;
  bool ring_cost_unit_overridden = false;
  std::uint32_t max_mempool_weight = 0;
  std::uint32_t max_mempool_txs = 0;
  std::uint64_t max_mempool_bytes = 0;
  std::uint32_t peer_tx_rate_limit_per_s = 0;
  std::uint32_t peer_tx_rate_burst = 0;
  std::int64_t dust_threshold = 0;
  std::uint32_t min_tx_outputs = 0;
  std::uint32_t max_tx_outputs = 0;
  std::int64_t initial_subsidy = 0;
  std::int64_t halving_interval = 0;
  std::string bech32_hrp;
  std::uint8_t p2pkh_version = 0;
  std::vector<std::string> seeds;
  std::vector<std::string> dns_seeds;
  std::vector<std::string> relay_gateways;
  Deployments deploy;
  std::vector<Deployment> softfork_deployments;
  std::uint32_t genesis_time = 0;
  std::uint32_t genesis_bits = 0;
  std::uint32_t genesis_nonce = 0;
  std::string genesis_coinbase_tx_hex;
  std::string genesis_merkle_root_hex;
  std::string genesis_hash_hex;
};

inline constexpr std::string_view kMainnet = "mainnet";
inline constexpr std::string_view kCleanMainnetChainId = "tarvel-v3-pq-clean-mainnet";

// The built-in checkpoint table: one entry, the genesis hash at height 0.
std::vector<CheckpointEntry> builtin_checkpoints();

// The program passes process_env() (env_guard.h); tests pass their own.
using common::EnvLookup;

// A fresh mainnet parameter set (this build knows no other network), built in this order: every
// field filled, the environment guard applied with `env`, the checkpoint map built from the
// built-in table, the genesis hash stored at height 0, the map validated. Errors: the guard's
// refusal, then the checkpoint errors (which the built-in table does not trigger). A command that
// receives an error must not start: the node prints the text and exits with status 1.
common::Result<ChainParams> active(const EnvLookup& env);

// "" and "mainnet" (after trimming and common::to_lower, so "MAİNNET" counts too) give active(env);
// anything else fails with "unsupported network %q: this build is mainnet-only", quoting the name
// as passed.
common::Result<ChainParams> from_string(std::string_view name, const EnvLookup& env);

// Sorted by height; errors, first wins: "checkpoint height must be >= 0 (got %d)",
// "duplicate checkpoint height %d", "checkpoint hash must be 32-byte hex (64 chars) at height %d",
// "invalid checkpoint hash hex at height %d: %v", then "checkpoint table must include genesis
// (height 0)". An empty list gives an empty map.
common::Result<CheckpointMap> build_checkpoint_map(const std::vector<CheckpointEntry>& entries);

// "nil ChainParams", "nil checkpoints map", "missing genesis checkpoint (height 0)",
// "checkpoint height must be >=0 (got %d)".
common::Status validate_checkpoints(const ChainParams* params);

// Drops a leading "0x" (lower-case x only), trims white space, hex-decodes; the hex error passes
// through, another length fails with "hash hex must be 32 bytes".
common::Result<hash::Hash> decode_hash_le_hex(std::string_view text);

// Snapshot checkpoints by network and height: the block hash and UTXO-set hash a snapshot must have.
// They are compiled into the program: the checkpoint-embed command writes a source file
// params/checkpoints_embedded*.cpp that registers one entry from a static initialiser, and the build
// links every such file. There is no process-wide table: whoever imports snapshots builds its own
// from the compiled entries, so several nodes can live in one process.
struct CheckpointInfo {
  hash::Hash best_hash{};
  hash::Hash utxo_set_hash{};
  friend bool operator==(const CheckpointInfo&, const CheckpointInfo&) = default;
};
using CheckpointTable = std::map<Network, std::map<std::int64_t, CheckpointInfo>>;

struct SnapshotCheckpoint {
  std::string_view network;
  std::int64_t height = 0;
  CheckpointInfo info;
};

// The entries compiled into this build, in registration order. Complete once static
// initialisation is over (read it from main() or later); read-only from then on.
std::span<const SnapshotCheckpoint> compiled_snapshot_checkpoints();

// Adds one compiled entry; called by the generated files during static initialisation, never later.
// `network` must have static storage (the generated files pass literals). A hash that is not 64 hex
// digits is a broken build: the message goes to standard error and the program aborts before main.
// Returns true, so a generated file can keep the call in a constant's initialiser.
bool register_snapshot_checkpoint(std::string_view network, std::int64_t height, std::string_view best_hash_hex,
                                  std::string_view utxo_set_hash_hex);

// The table of `entries`; a later entry for the same network and height replaces an earlier one.
CheckpointTable build_checkpoint_table(std::span<const SnapshotCheckpoint> entries);

}  // namespace tarvel::params
