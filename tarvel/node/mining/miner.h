#pragma once
// Local block mining: the payout target, building and mining the next block on the chain's tip with
// its ring payload (the coinbase mint first, then the native pool's template), and the node's miner
// loop with its sync-safe gate, jitter, announcements and pool bookkeeping.
//
// Threading: mine_next_block runs on the calling thread. Its reads take the chain lock shared; its
// writes (the block and its payload) happen in one exclusive hold of the chain lock
// (Chain::store_mined_block), and the pool follows what they did (Chain::settle_ring_pool); the
// nonce search holds no lock and watches the stop token.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/duration.h"
#include "common/error.h"
#include "common/log.h"
#include "common/random.h"
#include "tarvel/protocol/hash/hash.h"
#include "tarvel/protocol/muroknative/tx_types.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/protocol/wire/block.h"
#include "tarvel/state/chain/block_index.h"

namespace tarvel::chain {
class Chain;
struct PayloadChanges;
}
namespace tarvel::mempool {
class MempoolV21;
}
namespace tarvel::p2p {
class Node;
struct SyncStatus;
}  // namespace tarvel::p2p

namespace tarvel::mining {

// Markers printed in the miner's lines.
inline constexpr std::string_view kTemplateMarker = "TARVEL_MEMPOOL_AND_MINER_DIAGNOSTICS_CR5S=1";
inline constexpr std::string_view kMinerLoopMarker = "TARVEL_CR5T17_MINER_HOTPLUG_FAILOVER=1";
inline constexpr std::string_view kPoolMarker = "TARVEL_POOL_PPLNS_WEIGHTED_ACCOUNTING_CR5T4=1";

// The variable that, set to exactly "1", allows transparent and empty payouts on the production net.
inline constexpr std::string_view kAllowLegacyMineVar = "TARVEL_ALLOW_LEGACY_MINE";
bool legacy_mine_allowed(const params::EnvLookup& env);

// Where the block reward goes: the transparent coinbase output's script, and the ring address of
// the coinbase mint (empty: no mint).
struct MineTarget {
  common::Bytes payout_script{};
  std::string ring_address{};
  bool operator==(const MineTarget&) const = default;
};

// A ring address gives the script 0x51 and the trimmed address; a witness-v0 address of the net
// gives 0x00 0x14 and its program, an empty address 0x51 alone, both only where legacy mining is
// allowed on "mainnet". Errors: "invalid ring address: <the ring decoder's reason>" for a text of
// neither kind, "transparent mining payout is disabled on mainnet production path; use tvlr1...",
// "production mining requires -address tvlr1... (empty coinbase disabled)".
common::Result<MineTarget> parse_mine_target(const params::ChainParams& params, std::string_view address,
                                             const params::EnvLookup& env);

// Builds the coinbase mint paying `amount` to `ring_address` (a ring address of the parameter set's
// network): a version-3 native transaction with no input, fee 0 and one output sealed to the
// address. Re-entrant.
using MintBuilder = std::function<common::Result<muroknative::MurokNativeTxV1>(
    const params::ChainParams& params, std::string_view ring_address, std::uint64_t amount)>;

// Where blocks are built while the chain's native state waits for a block's ring payload
// (chainstate::NativeProgress): a block on the head would sit above the missing payload, and its
// ring transactions would be judged against a state with a hole. The miner waits; once the same
// block has waited `outgrow_after`, it builds without ring transactions on the highest block whose
// payloads are all applied, and then on the blocks it built there, so that a payload its miner
// withholds is outgrown instead of halting the chain. Remembers one wait. REQUIRES: one thread.
class PayloadWait {
 public:
  explicit PayloadWait(common::Duration outgrow_after) : outgrow_after_(outgrow_after) {}

  // The native state waits for the payload of `gap`: whether it has waited `outgrow_after` since
  // the first call that named it (a new gap starts the wait again, and forgets the blocks built).
  bool outgrown(const hash::Hash& gap, common::Clock::SteadyTime now);
  // The last block built beside the wait, which the next builds on; nullopt before the first.
  const std::optional<hash::Hash>& built() const { return built_; }
  void built_beside(const hash::Hash& block) { built_ = block; }
  // The native state is whole again.
  void clear();

 private:
  common::Duration outgrow_after_;
  std::optional<hash::Hash> gap_;
  common::Clock::SteadyTime since_{};
  std::optional<hash::Hash> built_;
};

// The node's miner waits this long for a missing payload before building beside it; a stand-alone
// miner, with no peer to bring the payload, does not wait.
inline constexpr common::Duration kOutgrowMissingPayloadAfter = std::chrono::minutes(1);
// The refusal to build while waiting: "native state catching up native_height=N missing_height=H
// block=X".
inline constexpr common::Sentinel kWaitingForPayloadError{"waiting for a missing ring payload"};

// What mining needs besides the chain. REQUIRES: everything referenced outlives the call.
struct MineTools {
  common::Clock& clock;           // block time, the coinbase text's nanoseconds, template age
  const MintBuilder& mint;        // called only for a ring address
  common::Logger& template_log;   // the template lines, a refused transaction's removal (time-stamped)
  std::stop_token stop{};         // ends the nonce search with kMiningStopped
  common::Logger* progress = nullptr;  // the search's progress line (null: none)
  // How blocks are built while the native state waits (null: always on the head, whatever the
  // native state, as for a store a tool fills from genesis itself).
  PayloadWait* payload_wait = nullptr;
  // How the pool follows what a store did to ring payloads (empty: Chain::settle_ring_pool on the
  // pool mined from). A node's miner settles as the node does (p2p::Node::settle_ring_pool), under
  // the serialisation the node's ring admissions take.
  std::function<void(const chain::PayloadChanges&)> settle_pool{};
};

// A search draws its block anew once its template is this old, so that the block time follows the
// clock (and with it the bits) and what reached the pool meanwhile is mined.
inline constexpr common::Duration kTemplateMaxAge = std::chrono::seconds(30);
// How often a long search prints its progress line.
inline constexpr common::Duration kMiningProgressEvery = std::chrono::minutes(1);
// Nonces tried between two looks at the chain's head, the pool and the clock: a fraction of a
// second on one core.
inline constexpr std::uint64_t kNoncesPerLook = std::uint64_t(1) << 18;

inline constexpr common::Sentinel kMiningStopped{"mining stopped"};

struct MinedBlock {
  std::int64_t height = 0;
  std::uint32_t nonce = 0;
  std::vector<muroknative::MurokNativeTxV1> sidecar{};  // the mint first, then the template
  hash::Hash hash{};
};

// The next block before its proof of work: the coinbase (paying the target, committing to the
// sidecar), header version, parent, Merkle root and time set; bits and nonce not yet. The parent is
// the head, or, while the native state waits, where PayloadWait says. The template comes from
// `pool` (null: none) within the block's room less the provisional mint's, except beside a wait.
// Errors: "chain db has no head (genesis not initialized)", "missing head block index",
// kWaitingForPayloadError, those of the chain, the template and the mint builder.
struct BlockDraft {
  std::int64_t height = 0;
  wire::BlockV1 block{};
  std::vector<muroknative::MurokNativeTxV1> sidecar{};  // the mint first, then the template
  chain::BlockIndex parent{};                           // what it builds on: its bits follow from it
  bool beside_wait = false;                             // built beside a missing payload
};
common::Result<BlockDraft> draft_next_block(chain::Chain& chain, mempool::MempoolV21* pool, const MineTarget& target,
                                            std::string_view message, const MineTools& tools);

// Drafts the block (draft_next_block), searches its nonce and stores it with its ring payload.
// `pool` (may be null) supplies the template and follows what the store did to ring payloads
// (Chain::settle_ring_pool): the mined transactions leave it when the block's payload is applied.
// When the chain refuses the block for one of the template's transactions, that transaction leaves
// the pool with the line "[Mine] refused transaction removed from the pool height=H txid=T err=E"
// on `tools.template_log`, and so does, with its own refusal as E, each other pooled transaction of
// the template that the chain's checks before the proofs refuse (key images, ring members), so
// that one refused block clears the template of them all; each leaves with the pool's record of
// admission's refusal for the chain's cause (MempoolV21::remove_refused_by_chain), so that the node
// answers it "rejected", not lost. Every kNoncesPerLook nonces the search looks up: another
// parent to build on (a new head, a wait begun or ended), a transaction the pool admitted, or a template
// kTemplateMaxAge old makes it draft the block again; once every kMiningProgressEvery it prints
// "[Mine] progress height=H hashes_per_second=R template_age=A" on `tools.progress`. Changes
// nothing when it fails before the store; a failure after it (payload storage or application)
// leaves the block stored. Errors: "chain db has no head (genesis not initialized)", "missing head
// block index", kWaitingForPayloadError, kMiningStopped, and those of the chain, the template, the
// mint builder and the header check unchanged.
common::Result<MinedBlock> mine_next_block(chain::Chain& chain, mempool::MempoolV21* pool, const MineTarget& target,
                                           std::string_view message, const MineTools& tools);

// A uniform draw in [0, d) from 8 random bytes; 0 for d <= 0.
common::Duration duration_jitter(common::Duration d, common::RandomSource& random);

// The gate's settings.
struct MineGate {
  bool require_peers = true;
  bool sync_safe = true;
  std::int64_t max_lag = 0;
  common::Duration min_tip_age{};
};

// Whether mining may proceed now: empty when it may, otherwise the reason.
std::string mine_sync_decision(std::int64_t peer_count, const MineGate& gate, common::Time now,
                               const p2p::SyncStatus& sync);
// The same over a node (null: "node not ready").
std::string mine_sync_safe(const p2p::Node* node, const MineGate& gate, common::Time now);

// The pool ledger's share of a block mined at `height`: the subsidy plus the fees of the sidecar's
// transactions after the first, recorded with the ledger's locked load-change-save (so the pool
// commands lose no update). Prints "[Pool] ..." lines on `out`.
void record_pool_payout(const std::filesystem::path& pool_path, const params::ChainParams& params,
                        std::int64_t height, const std::vector<muroknative::MurokNativeTxV1>& sidecar,
                        common::Logger& out);

// The node's miner loop.
struct MinerLoopSettings {
  MineTarget target{};
  std::string message = "node";
  std::string pool_config{};  // the -pool-config option: bookkeeping when not blank
  std::filesystem::path pool_path{};
  common::Duration interval{};
  MineGate gate{};
  common::Duration startup_jitter{};
  common::Duration tick_jitter{};
};

// Runs the loop on its own thread until destroyed: jitter, then gate, mine, announce, book-keep,
// print and sleep, for ever. A missing ring payload is waited for kOutgrowMissingPayloadAfter
// ("[Mine][CR5T17] skipped: native state catching up ..." meanwhile). Lines, the search's progress line among them, go
// to `out` (standard output in the node). REQUIRES: chain, pool, node, clock, mint and the loggers outlive the loop.
class MinerLoop {
 public:
  struct Parts {
    chain::Chain& chain;
    mempool::MempoolV21* pool;
    p2p::Node& node;
    common::Clock& clock;
    common::RandomSource& random;
    MintBuilder mint;
    common::Logger& out;
    common::Logger& template_log;
  };
  MinerLoop(Parts parts, MinerLoopSettings settings);
  ~MinerLoop();  // requests the stop (ending a nonce search or sleep) and joins

  MinerLoop(const MinerLoop&) = delete;
  MinerLoop& operator=(const MinerLoop&) = delete;

 private:
  void run(std::stop_token stop);
  void cycle(std::stop_token stop);

  Parts parts_;
  MinerLoopSettings settings_;
  PayloadWait payload_wait_{kOutgrowMissingPayloadAfter};  // used by thread_ alone
  std::jthread thread_;
};

}  // namespace tarvel::mining
