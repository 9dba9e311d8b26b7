#pragma once
// Chain: the block store of the node over the ordered key-value store. It keeps every accepted
// block with its index record, the canonical chain (one block per height up to the head), a
// transaction index, fee rates and spent key images, and owns the transparent UTXO set and the
// Murok-native chain state that live in the same store.
//
// Families it writes besides those of the UTXO set and the native state (dbkeys.h): "b2:meta:head",
// "b2:meta:dbver", "b2:bi:", "b2:canon:", "b2:rb:", "b2:txi:", "b2:feerate:", "b2:ki:", and for ring
// payloads (ring_payload.h) "b2:ringapplied:", "b2:ringtxi:", "b2:ringreorg:", "b2:ringvwfeerate:",
// "b2:meta:nativeheight"; it
// reads "b2:blk:" (an earlier block layout) as a fallback, and deletes an earlier version's
// "b2:ringfeerate:" with its block.
//
// Threading: the chain owns one reader/writer lock, never shared with another chain, so several
// chains can live in one process. Every query here takes it shared; block acceptance,
// reorganisation, rewind, reindex and prune take it exclusively and use the unlocked reader inside.
// Lock order: the chain lock, then the locks inside the chain (deployment cache, rolling window,
// telemetry: leaf locks held only around their own data), then a memory pool's lock.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/log.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/protocol/wire/block.h"
#include "tarvel/state/chain/block_index.h"
#include "tarvel/state/chain/block_outcome.h"
#include "tarvel/state/chain/chain_reader.h"
#include "tarvel/state/chain/deployments.h"
#include "tarvel/state/chain/ring_verify_telemetry.h"
#include "tarvel/state/chain/rolling_stats.h"
#include "tarvel/state/chain/sync_queries.h"
#include "tarvel/state/chain/tx_location.h"
#include "tarvel/state/chain/ring_payload.h"
#include "tarvel/state/chainstate/murok_native_chain_state.h"
#include "tarvel/state/store/db.h"
#include "tarvel/state/utxo/chain_state.h"

namespace tarvel::murokconsensus {
class MurokConsensusBackend;
}
namespace tarvel::mempool {
class MempoolV21;
}

namespace tarvel::chain {

// Deletes every key under `prefix`: collected first, then deleted in batches of 1,000 keys in key
// order. `deleted` counts the keys of the batches committed before a failure.
struct PrefixDeletion {
  std::uint64_t deleted = 0;
  common::Status status;
};
PrefixDeletion delete_by_prefix(store::DB& db, common::ByteSpan prefix);

// What a call that applies or takes back ring payloads did to them, for the native pool to follow
// (Chain::settle_ring_pool): the transactions of every payload it applied, in the order applied,
// whether transactions that a disconnect took back wait in the park for the pool (parked by
// this call, or left there by an earlier offer the pool refused for a reason that may pass), and
// whether the pool owes the chain a look at its rings: applied payloads were taken back (by this
// call or an earlier one, a payload of a mint alone included), so outputs the pooled transactions
// name may have left the chain, and the pool has not been judged against the chain since (a sweep
// in which a member's look-up failed does not count).
// Reported also by a call that fails part way: a branch switch that returns moves payloads too.
struct PayloadChanges {
  std::vector<Hash> applied;
  bool parked = false;
  bool ring_check_owed = false;

  bool empty() const { return applied.empty() && !parked && !ring_check_owed; }
};

class Chain {
 public:
  // Opens the chain over `db`, which the caller opened and closes after the chain's last use.
  // Refuses a parameter set whose genesis fields do not hash to themselves (assert_genesis_params'
  // errors); nothing else fails. Start-up upkeep, whose failures are ignored (a read-only store
  // simply refuses the writes): the commitment-hash index of the native output set is built if
  // missing, a branch switch that a stop cut short is finished or undone, the rolling window is
  // filled from the canonical tip, the layout version is recorded and the head is made consistent
  // with its index record and canonical entry (chain_meta.h).
  // The native height is resumed: the first canonical block whose committed ring payload is not
  // applied is found (from the stored native height, or from genesis in a store written before it
  // was kept), payloads an earlier version applied above it are taken back, newest first, and the
  // stored payloads from there up are applied in order; `log` (null: none) is told what was taken
  // back and, while a payload is still missing, the native height and the block it waits for.
  // `verifier` checks the proof artifacts of ring payloads (null: the process's back end over the
  // linked library); it must outlive the chain.
  static common::Result<std::unique_ptr<Chain>> open(store::DB& db, params::ChainParams params,
                                                     murokconsensus::MurokConsensusBackend* verifier = nullptr,
                                                     common::Logger* log = nullptr);

  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  const params::ChainParams& params() const { return params_; }
  // The UTXO set and the native state. Their reads take no chain lock (each is a point read that
  // sees a block's batch whole); their writes belong to the chain's write paths.
  utxo::ChainState& utxo() { return utxo_; }
  chainstate::MurokNativeChainState& ring_state() { return ring_state_; }

  // ---- block store ----
  // The block store's readers (chain_reader.h: head, index records, tip, canonical entries, stored
  // blocks and headers) with the chain lock held shared while the view lives, so that several
  // reads through one view see no write sequence in between. Keep a view short (writers wait for
  // it) and call no other method of the chain while holding one: the lock is not re-entrant.
  class SharedRead {
   public:
    const ChainReader* operator->() const { return &reader_; }
    const ChainReader& operator*() const { return reader_; }

   private:
    friend class Chain;
    SharedRead(std::shared_mutex& mu, const ChainReader& reader) : lock_(mu), reader_(reader) {}
    std::shared_lock<std::shared_mutex> lock_;
    const ChainReader& reader_;
  };
  SharedRead read() const { return SharedRead(mu_, reader_); }

  // ---- block acceptance (chain_accept.cpp); each takes the chain lock exclusively ----
  // Validates `block` against its parent, stores it with its index record in one batch, and makes
  // it canonical when its cumulative work exceeds the head's (a tie keeps the first block). Returns
  // the block hash. Errors before anything is stored: "block overweight", "unknown prev", "block
  // marked invalid", "block descends from an invalid block", the genesis checks ("genesis not
  // configured", "genesis header mismatch", "genesis merkle mismatch", "genesis hash mismatch",
  // "empty genesis", "genesis coinbase mismatch"), "time too old", "unexpected bits", the
  // proof-of-work errors, "merkle mismatch". After the block is stored: "missing head bi", the
  // canonical application's and the reorganisation's ("reorg too deep", carrying the switch it
  // refused; "reorg crosses checkpoint", "new chain missing checkpoint", "missing old tip", "broken
  // prev", the transparent gate's, key-image errors, ring payload errors). block_outcome() tells
  // what an error says about the block (block_outcome.h).
  //
  // Each block that becomes or stops being canonical is committed in one batch with its ring
  // payload's native state and the native height, so a stop at any point leaves head, canonical
  // entries, UTXO set and native state agreeing. A block's payload is applied as it becomes
  // canonical only when every canonical block below it has its committed payload applied;
  // otherwise, or without its payload stored, the block becomes canonical without it and its
  // payload waits (apply_stored_payloads_in_order). A stored payload that does not match the
  // block's commitment is left aside as if it had not come; one that matches and fails keeps the
  // block off the chain. A block of the heavier branch that cannot be attached sends the head back to where
  // it was: when a rule refused it, it and the blocks of the branch above it are marked invalid
  // (kept until a reindex); when this node failed, nothing is marked and the branch is tried again
  // with its next block. A switch of more than one block is journaled, so that opening the chain
  // after a stop part way finishes it or returns.
  //
  // `changes` (null: not wanted) receives what the call did to ring payloads, also when it fails.
  common::Result<Hash> store_block(const wire::BlockV1& block, PayloadChanges* changes = nullptr);

  // A block this node mined with its ring payload, in one exclusive hold of the chain lock, so
  // that no block from a peer comes in between: the payload is stored, then store_block (its checks,
  // errors and report to `changes`) applies it with the block as store_block applies any. A block
  // refused before it is stored leaves no payload; one that did not become canonical (or sits above
  // a missing payload) keeps its payload stored and unapplied. Returns the block hash.
  common::Result<Hash> store_mined_block(const wire::BlockV1& block, std::span<const MurokNativeTxV1> payload,
                                         PayloadChanges* changes = nullptr);

  // ---- a switch judged without trying it (chain_accept.cpp); takes the chain lock shared ----
  // The refusal the reorganisation limit would give a switch of the head to the stored block
  // `target`, by the rule the switch itself applies: nullopt when the limit lets it through, and
  // when store_block would try no switch to it (unknown, canonical, marked invalid, or no heavier
  // than the head). Writes nothing. Errors: the store's.
  common::Result<std::optional<TooDeepSwitch>> depth_refusal_of_switch_to(const Hash& target) const;

  // ---- maintenance (chain_maintenance.cpp); each takes the chain lock exclusively ----
  // Makes the canonical block at `target` the head by a reorganisation (its limits apply: "reorg
  // too deep", "reorg crosses checkpoint"). A target at or above the tip, or an empty chain: nothing
  // to do. With `purge` the blocks above are forgotten (index records, raw blocks, transaction
  // index entries). Errors: "rewind target < 0", "missing canonical target", "missing target bi",
  // "broken prev during rewind", the reorganisation's, store errors. `changes` (null: not wanted)
  // receives what the reorganisation did to ring payloads, also when it fails.
  common::Status rewind_to_height(std::int64_t target, bool purge, PayloadChanges* changes = nullptr);
  // Wipes the UTXO set, key images, transaction index, fee rates, canonical entries and the marks
  // of invalid blocks (which are judged again as they come back) and replays
  // every canonical block from genesis, one batch per height, logging progress to `log` at most
  // every 2 seconds of `clock`. The key images of applied ring payloads are restored with their
  // blocks. Refuses before wiping anything when a canonical block cannot be loaded (a pruned
  // store): "load block %x at height %d: <cause>". Errors: "no tip: chain not initialized",
  // "missing canonical hash at height %d", "<step> height %d: <cause>" of the replay, store errors;
  // a replay failure leaves a consistent chain ending at the last height committed.
  common::Status reindex_canonical_state(common::Logger& log, common::Clock& clock);
  // Deletes the raw blocks and UTXO undo records of every height below tip - keep (keep <= 0 means
  // 2016) and returns that cut-off; 0 when disabled or the tip is not above keep. Errors: "prune
  // raw blocks: <cause>", "prune undo logs: <cause>".
  common::Result<std::int64_t> prune_now(bool enabled, std::int64_t keep);

  // ---- ring payload sidecar, in chain order (chain_ring_payload.cpp) ----
  // How far the native state reaches, as the last write of the chain left it: every canonical block
  // up to its height has its committed payload applied, none above; while it is below the tip, the
  // first block waiting for its payload. No chain lock: callable from anywhere.
  chainstate::NativeProgress native_progress() const { return ring_state_.progress(); }

  // What one apply_stored_payloads_in_order did.
  struct PayloadApplication {
    std::vector<BlockIndex> applied;  // the blocks whose payloads it applied, in height order
    PayloadChanges changes;           // their transactions, in order, and the park
    // The block it stopped at because its stored payload could not be applied, and why: a payload
    // that does not match the block's commitment ("ring payload commitment mismatch: got=%s
    // want=%s"), the native state's refusal of its transactions, the ML-KEM self test's, or this
    // node's own failure. The payloads above it wait.
    std::optional<std::pair<BlockIndex, common::Error>> failed;
  };
  // Applies stored payloads from the first canonical block above the native height up, each in
  // order and each in one batch with the native height, until a block whose payload has not come
  // (or the tip, or a failure). Each payload is checked against its block's commitment and
  // verified in full (default limits, the height's migration policy, the mint bound of subsidy plus
  // the other transactions' fees), then connected with its transaction index, fee rate and applied
  // flag, and its transactions unparked. Errors: store errors, a canonical block that no longer
  // loads. Takes the lock.
  common::Result<PayloadApplication> apply_stored_payloads_in_order();
  // The canonical blocks above the native height that commit to a payload, in height order: none
  // of their payloads is applied. Takes the lock shared.
  common::Result<std::vector<chainstate::PayloadGap>> unapplied_payload_blocks() const;
  // The one place the native pool follows the chain, after any call that reported `changes`: the
  // applied transactions leave `pool` (none: nothing to do), and so does every pooled transaction
  // that spends a key image they spent (MempoolV21::remove_chain_conflicts); once applied payloads
  // were taken back, and as soon as the native state is whole again (not while it catches up, when
  // the output set is not yet the chain's), every pooled transaction with a ring member the chain
  // does not hold now leaves too (MempoolV21::remove_missing_ring_members), once per take-back; a
  // sweep in which a member's look-up failed leaves the check owed, and it runs again at the next
  // call (the next block stored), until one reads every member; while transactions wait in the
  // park, every parked one is offered to it at the tip height; an accepted one leaves the park, and
  // so does one refused for a reason that cannot change (its own checks, or a key image already
  // spent on the chain). Others stay for the next offer. Returns the txids the pool accepted from
  // the park, in the park's order, for the caller to relay. Takes the lock exclusively, as
  // admissions do; the pool's lock is taken inside it (lock order: chain, then pool). Errors: the
  // store's, reading the park.
  common::Result<std::vector<Hash>> settle_ring_pool(mempool::MempoolV21* pool, const PayloadChanges& changes);
  // Where a native transaction was mined; nullopt when it never was (or the record is malformed).
  common::Result<std::optional<TxLocation>> lookup_ring_transaction(const Hash& txid) const;
  // The commitment the stored block carries. Errors: the raw block load's.
  common::Result<std::optional<std::string>> expected_ring_payload_commitment_hex(const BlockIndex& record) const;

  // ---- header rules (header_rules.h, deployments.h) ----
  common::Result<std::uint32_t> expected_next_bits(std::uint32_t candidate_time) const;
  common::Result<std::uint32_t> median_time_past(const BlockIndex& record) const;
  common::Status verify_checkpoint(std::int64_t height, const Hash& hash) const;
  // The deployment dashboard's answer for `name` at `tip`, cached per tip height.
  common::Result<DeploymentReport> deployment_state_dashboard(std::string_view name, const BlockIndex& tip);
  MurokMigrationPolicy murok_migration_policy(std::uint64_t height) const;

  // ---- synchronisation queries (sync_queries.h) ----
  common::Result<std::vector<Hash>> locator() const;
  // The fork point and the headers after it from one hold of the lock (one state of the chain).
  common::Result<std::vector<Header80>> headers_after_locator(std::span<const Hash> locator,
                                                              std::int64_t max_count) const;
  // Shuffled with a generator seeded from the wall clock in nanoseconds.
  common::Result<std::vector<std::string>> get_random_public_keys(std::int64_t count) const;

  // ---- statistics (rolling_stats.h, ring_verify_telemetry.h); no chain lock ----
  RollingStatsSnapshot rolling_snapshot() const { return roll_.snapshot(params_); }
  // Counts `block`, which has just become canonical at `height`, in the rolling window (replacing
  // whatever held its slot). Block acceptance calls it under the chain lock it holds.
  void update_rolling_after_canonical_apply(std::int64_t height, const wire::BlockV1& block);
  RingVerifyTelemetrySnapshot ring_verify_snapshot() const { return shadow_.snapshot(); }

 private:
  Chain(store::DB& db, params::ChainParams params, std::size_t rolling_window,
        murokconsensus::MurokConsensusBackend& verifier);

  // The steps of block acceptance, each adding what it does to ring payloads to `changes`.
  // REQUIRES: the caller holds mu_ exclusively (or the chain is not shared yet).
  common::Result<Hash> store_block_locked(const wire::BlockV1& block, PayloadChanges& changes);
  // "block marked invalid" for a marked `hash`, "block descends from an invalid block" for a
  // marked stored ancestor (walked from `parent` down to the canonical chain).
  common::Status refuse_invalid_ancestry(const Hash& hash, std::optional<BlockIndex> parent) const;
  common::Result<bool> marked_invalid(const Hash& hash) const;
  common::Status apply_as_canonical(const BlockIndex& record, const wire::BlockV1& block, PayloadChanges& changes);
  // Makes `new_tip` the head, or, failing, returns to the head before the switch (see store_block).
  common::Status reorg_to(const BlockIndex& new_tip, PayloadChanges& changes);

  // A branch switch: where the head returns if it fails, and where it goes ("b2:meta:switch").
  struct SwitchJournal {
    Hash fallback;
    Hash target;
  };
  // Why a switch stopped; `refused` names the block that could not be attached and those of its
  // branch above it (empty when no block was at fault).
  struct SwitchFailure {
    common::Error error;
    std::vector<Hash> refused;
  };
  struct Branches {
    BlockIndex fork;
    std::vector<BlockIndex> detach;  // from the old tip down
    std::vector<BlockIndex> attach;  // from the new tip down
  };
  common::Result<Branches> branches_between(const BlockIndex& from, const BlockIndex& to) const;
  // The reorganisation limit's refusal of a switch from `old_tip` down to `fork` and up to `target`;
  // nullopt when the switch disconnects no more blocks than the limit allows.
  std::optional<TooDeepSwitch> too_deep(const BlockIndex& old_tip, const BlockIndex& fork,
                                        const BlockIndex& target) const;
  // Moves the head to `target`, then marks what a rule refused and returns to `fallback` on failure.
  common::Status switch_branch(const BlockIndex& target, const Hash& fallback, PayloadChanges& changes);
  // The plain move: detach down to the fork, attach up to `target`, one batch per block, with the
  // journal written first (when given and the move takes more than one step) and deleted last.
  // Returns how many blocks it detached.
  std::expected<std::size_t, SwitchFailure> move_head(const BlockIndex& target,
                                                      const std::optional<SwitchJournal>& journal,
                                                      PayloadChanges& changes);
  common::Result<std::optional<SwitchJournal>> read_switch_journal() const;
  // At open: the journaled switch is tried again, returning to its fallback if it fails.
  common::Status finish_interrupted_switch();
  common::Status check_and_stage_nullifiers(store::Batch& batch, std::int64_t height,
                                            std::span<const Hash> key_images) const;
  common::Status check_genesis(const wire::BlockV1& block) const;
  // The ring payload's writes for a block becoming canonical, or leaving (see the public forms).
  // A stored payload that is not the block's (its commitment differs, or the block commits to
  // none) is refused, or left aside so that the block is applied without it.
  enum class ForeignPayload { refuse, leave_aside };
  // `complete` once nothing of the block is left to wait for: its payload applied (now, with
  // `txids` its transactions, or earlier), or none committed.
  struct StagedPayload {
    bool complete = false;
    std::vector<Hash> txids;
  };
  // REQUIRES: every canonical block below `record` has its committed payload applied. Once the
  // batch is written, note_applied(txids).
  common::Result<StagedPayload> stage_apply_ring_payload(store::Batch& batch, const BlockIndex& record,
                                                         const wire::BlockV1& block, ForeignPayload foreign);
  // What taking a block's payload back stages.
  struct StagedTakeBack {
    bool taken_back = false;   // an applied payload's native state is taken back, a mint alone's too
    std::vector<Hash> parked;  // its transactions but the mint
  };
  // A payload that is not applied is left alone. Once the batch is written, note_taken_back.
  common::Result<StagedTakeBack> stage_disconnect_ring_payload(store::Batch& batch, const BlockIndex& record);
  // After the batch that took a payload back is written: its transactions are in the park
  // (parked_), and the pool owes the chain a look at its rings. REQUIRES: mu_ held exclusively (or
  // the chain not shared yet).
  void note_taken_back(const StagedTakeBack& staged);
  // After the batch that applied them is written: `txids` have left the park (parked_) and go into
  // `changes`. REQUIRES: mu_ held exclusively (or the chain not shared yet).
  void note_applied(std::span<const Hash> txids, PayloadChanges& changes);
  // `changes` with what the pool owes the chain as a call leaves it: the park and the look at the
  // rings. REQUIRES: mu_ held exclusively.
  void note_owed(PayloadChanges& changes) const;
  // `changes` as a call hands it out (note_owed), moved into `out` (null: dropped). REQUIRES: mu_
  // held exclusively.
  void report_changes(PayloadChanges& changes, PayloadChanges* out) const;
  // The parked transactions the store holds, in key order; values that do not parse as one whole
  // transaction are left out (and stay stored).
  common::Result<std::vector<MurokNativeTxV1>> read_park() const;
  static void stage_native_height(store::Batch& batch, std::int64_t height);
  // REQUIRES: the caller holds mu_ exclusively.
  common::Result<PayloadApplication> apply_stored_payloads_locked();
  // Whether every canonical block has its committed payload applied (the native state is not
  // catching up); false when the tip cannot be read. REQUIRES: mu_ held.
  bool native_state_whole_locked() const;
  // Every parked transaction offered to `pool` (settle_ring_pool). REQUIRES: mu_ held exclusively.
  common::Result<std::vector<Hash>> offer_park_locked(mempool::MempoolV21& pool);
  // At open: native_height_ from the store, with the payloads applied above a gap taken back
  // (logged to `log`, null: none).
  common::Status resume_native_state(common::Logger* log);
  // At open, last: the stored payloads that may be applied are, in order; while the native state
  // still waits, `log` (null: none) is told the heights.
  void resume_payload_application(common::Logger* log);
  // Tells the native state how far it reaches now (NativeProgress). REQUIRES: mu_ held
  // exclusively, after every write that moves the head or the native height (or before sharing).
  void publish_native_progress();
  // publish_native_progress as it leaves the scope (declare it after the lock).
  struct PublishProgressOnExit {
    Chain& chain;
    ~PublishProgressOnExit() { chain.publish_native_progress(); }
  };
  // report_changes as it leaves the scope (declare it after the lock).
  struct ReportOnExit {
    const Chain& chain;
    PayloadChanges& changes;
    PayloadChanges* out;
    ~ReportOnExit() { chain.report_changes(changes, out); }
  };
  common::Status verify_stored_ring_payload_commitment(std::span<const MurokNativeTxV1> txs,
                                                       const BlockIndex& record) const;

  // Refills the rolling window from the canonical blocks of the last W heights, leaving out those
  // pruned; no tip leaves it as it is. Errors (this node's own): store errors, a stored block that
  // does not parse. REQUIRES: the caller holds mu_ (or the chain is not shared yet).
  common::Status rebuild_rolling_from_tip();

  store::DB& db_;
  const params::ChainParams params_;
  const ChainReader reader_;  // unlocked reads; every use holds mu_ or precedes sharing
  RingVerifyTelemetry shadow_;
  utxo::ChainState utxo_;
  chainstate::MurokNativeChainState ring_state_;
  murokconsensus::MurokConsensusBackend& verifier_;
  std::int64_t native_height_ = -1;  // guarded by mu_ (written exclusively); as stored, see kNativeHeightKey
  // The transactions a disconnect parked ("b2:ringreorg:"), by txid, as the store holds them: read
  // at open and kept with every write of the park since. Only these have a park key to delete when
  // they are mined again, and the pool is offered the park only while it holds any. Guarded by mu_
  // (written exclusively).
  std::set<Hash> parked_;
  // Applied payloads were taken back and the pool's rings were not looked at since
  // (settle_ring_pool). Guarded by mu_ (written exclusively).
  bool ring_check_owed_ = false;
  RollingStats roll_;
  DeploymentCache deployments_;
  mutable std::shared_mutex mu_;  // the chain lock
};

}  // namespace tarvel::chain
