/*
 * Supplies the parameters of the one network this build supports, together with its checkpoints.
 * active() starts from fixed values, lets the environment lookup adjust them, then builds and
 * validates the checkpoint map before handing the result out; from_string() is the same path
 * behind a name check. The remaining functions are the parts of that path, plus a separate table
 * builder for snapshot checkpoints. Errors come back as results and no partly built parameters are
 * returned.
 */
#include "tarvel/protocol/params/chain_params.h"

#include <algorithm>

#include "common/hex.h"
#include "common/strconv.h"
#include "common/strings.h"
#include "tarvel/protocol/params/env_guard.h"

namespace tarvel::params {

namespace {

// Computed once from the genesis rule (tarvel/wire/genesis.h) and frozen; a test recomputes them.
constexpr std::uint32_t kGenesisNonce = 786668;
// The transaction, Merkle root, hash and nonce describe one block, so changing any of them alone
// breaks their agreement.
constexpr const char* kGenesisCoinbaseTxHex =
    "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff1a1954617276656c2076"
    "32206d61696e6e65742067656e65736973ffffffff0100f2052a01000000015100000000";
constexpr const char* kGenesisMerkleRootHex = "007eef06aa6516500d8839be7792085f009675bac62e6a4890ff20988835d4d8";
// The text has the least significant byte first, so the zero bytes of this proof-of-work hash
// stand at its end.
constexpr const char* kGenesisHashHex = "96f4af2ad0408dcbac1d64b746cabd1d817f16e17c83ce4bff500e27650f0000";

// Every call returns a fresh copy, so adjusting one result does not affect the next. The
// checkpoints are not set here; active() adds them.
ChainParams mainnet_values() {
  ChainParams p;
  p.net = std::string(kMainnet);
  p.chain_id = std::string(kCleanMainnetChainId);
  p.magic = 0xF4D2A9C1;
  p.default_port = 28444;
  p.pow_limit_bits = 0x1F00FFFF;
  p.target_spacing = 480;
  p.retarget_interval = 1;
  p.asert_half_life = 2880;
  p.max_future_drift = 3600;
  p.max_reorg_depth = 144;
  p.assume_valid = false;
  p.assume_valid_height = 0;
  p.coinbase_maturity = 100;
  p.max_block_weight = 4'000'000;
  p.max_tx_weight = 400'000;
  p.max_witness_ext_bytes = 64'000;
  p.min_relay_fee_rate = 1000;
  p.verify_cost_to_weight = 50;
  p.verify_budget_max = 1'000'000;
  p.verify_budget_refill_per_s = 500'000;
  p.ring_verify_cost_base = 200'000;
  p.ring_verify_cost_per_member = 50'000;
  p.ring_quota_pct = 20;
  p.max_mempool_weight = 20'000'000;
  p.max_mempool_txs = 512;
  // The shift gives 64 MiB, that is 67,108,864 bytes.
  p.max_mempool_bytes = 64ull << 20;
  p.peer_tx_rate_limit_per_s = 40;
  p.peer_tx_rate_burst = 200;
  p.dust_threshold = 1000;
  p.min_tx_outputs = 1;
  p.max_tx_outputs = 256;
  p.initial_subsidy = 5'000'000'000;
  p.halving_interval = 210'000;
  p.bech32_hrp = "tvl";
  p.p2pkh_version = 0;
  // No seed, DNS seed or relay gateway is built in: they are the operator's settings, so a node
  // reaches only the peers it is told of.
  p.deploy = Deployments{.pqc = 0, .ring = 0, .murok_v3 = 0, .murok_native_sunset = 0};
  p.genesis_time = 1736640000;  // 2025-01-12 00:00:00 UTC
  p.genesis_bits = 0x1E0FFFFF;
  p.genesis_nonce = kGenesisNonce;
  p.genesis_coinbase_tx_hex = kGenesisCoinbaseTxHex;
  p.genesis_merkle_root_hex = kGenesisMerkleRootHex;
  p.genesis_hash_hex = kGenesisHashHex;
  return p;
}

}  // namespace

std::string to_string(DeploymentState state) {
  switch (state) {
    case DeploymentState::kDefined: return "DEFINED";
    case DeploymentState::kStarted: return "STARTED";
    case DeploymentState::kLockedIn: return "LOCKED_IN";
    case DeploymentState::kActive: return "ACTIVE";
    case DeploymentState::kFailed: return "FAILED";
  }
  // The switch has no default, so a value outside the enumerators lands here and is shown by
  // number, such as UNKNOWN(9).
  return fmt::format("UNKNOWN({})", unsigned(state));
}

// Uses the same constant as genesis_hash_hex, which keeps the table and the parameters on one
// genesis block.
std::vector<CheckpointEntry> builtin_checkpoints() { return {{0, kGenesisHashHex}}; }

common::Result<ChainParams> active(const EnvLookup& env) {
  ChainParams p = mainnet_values();
  // Runs first, on the local copy: a refused setting ends the call before any checkpoint work.
  if (auto guarded = apply_native_opening_relations_activation_env(p, env); !guarded) return common::fail(guarded.error());
  auto map = build_checkpoint_map(builtin_checkpoints());
  if (!map) return common::fail(map.error());
  p.checkpoints = std::move(*map);
  // Height 0 is then overwritten with this value, so the genesis checkpoint follows the parameter
  // field and its decoder, not the table entry.
  auto genesis = decode_hash_le_hex(p.genesis_hash_hex);
  if (!genesis) return common::fail(genesis.error());
  (*p.checkpoints)[0] = *genesis;
  if (auto valid = validate_checkpoints(&p); !valid) return common::fail(valid.error());
  return p;
}

common::Result<ChainParams> from_string(std::string_view name, const EnvLookup& env) {
  const std::string normalized = common::to_lower(common::trim_space(name));
  // An empty or blank name selects the main network too. Case and surrounding spaces are ignored,
  // while the error below quotes the name as it was given.
  if (normalized.empty() || normalized == kMainnet) return active(env);
  return common::fail("unsupported network {}: this build is mainnet-only", common::quote(name));
}

common::Result<CheckpointMap> build_checkpoint_map(const std::vector<CheckpointEntry>& entries) {
  CheckpointMap map;
  // No entries at all is a valid, empty result; a list that has entries must include height 0.
  if (entries.empty()) return map;
  std::vector<CheckpointEntry> sorted = entries;
  // Sorting places equal heights side by side, so comparing with the previous entry finds every
  // duplicate: 5, 0, 5 becomes 0, 5, 5 and fails at the third. The input list itself stays
  // unchanged.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.height < b.height; });
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const CheckpointEntry& entry = sorted[i];
    if (entry.height < 0) return common::fail("checkpoint height must be >= 0 (got {})", entry.height);
    if (i > 0 && entry.height == sorted[i - 1].height) return common::fail("duplicate checkpoint height {}", entry.height);
    // Two hex digits per byte make 64. A 0x prefix brings the text to 66 characters and is
    // refused, unlike in decode_hash_le_hex.
    if (entry.hash_le.size() != 64) {
      return common::fail("checkpoint hash must be 32-byte hex (64 chars) at height {}", entry.height);
    }
    hash::Hash decoded;
    if (auto ok = common::from_hex_into(entry.hash_le, decoded); !ok) {
      return common::wrapf(ok.error(), "invalid checkpoint hash hex at height {}", entry.height);
    }
    map[entry.height] = decoded;
  }
  if (!map.contains(0)) return common::fail("checkpoint table must include genesis (height 0)");
  return map;
}

common::Status validate_checkpoints(const ChainParams* params) {
  // The pointer lets absent parameters be reported as an error. Likewise an unset map and a map
  // without genesis are told apart by their messages.
  if (params == nullptr) return common::fail("nil ChainParams");
  if (!params->checkpoints) return common::fail("nil checkpoints map");
  const CheckpointMap& map = *params->checkpoints;
  if (!map.contains(0)) return common::fail("missing genesis checkpoint (height 0)");
  // Looking at the first entry is enough only as long as CheckpointMap is ordered by ascending
  // height.
  if (!map.empty() && map.begin()->first < 0) {
    return common::fail("checkpoint height must be >=0 (got {})", map.begin()->first);
  }
  return {};
}

common::Result<hash::Hash> decode_hash_le_hex(std::string_view text) {
  // The prefix is optional and is removed before trimming; the length and the digits are left to
  // the parser.
  if (text.starts_with("0x")) text.remove_prefix(2);
  return hash::parse_hex32_le(common::trim_space(text));
}

CheckpointTable build_checkpoint_table(std::span<const SnapshotCheckpoint> entries) {
  CheckpointTable table;
  // A later entry with the same network and height replaces the earlier one, whereas
  // build_checkpoint_map refuses duplicates. No entries give an empty table.
  for (const SnapshotCheckpoint& e : entries) table[Network(e.network)][e.height] = e.info;
  return table;
}

}  // namespace tarvel::params
