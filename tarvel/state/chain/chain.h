#pragma once
// Chain: the block store of the node over the ordered key-value store. It keeps every accepted
// block with its index record, the canonical chain (one block per height up to the head), a
// transaction index, fee rates and spent key images, and owns the transparent UTXO set and the
// Murok-native chain state that live in the same store.
//
// Families it writes besides those of the UTXO set and the native state (dbkeys.h): "b2:meta:head",
// "b2:meta:dbver", "b2:bi:", "b2:canon:", "b2:rb:", "b2:txi:", "b2:feerate:", "b2:ki:"; it reads
// "b2:blk:" (an earlier block layout) as a fallback.
//
// Threading: the chain owns one reader/writer lock, never shared with another chain, so several
// chains can live in one process. Every query here takes it shared; block acceptance,
// reorganisation, rewind, reindex and prune take it exclusively and use the unlocked reader inside.
// Lock order: the chain lock, then the locks inside the chain (deployment cache, rolling window,
// telemetry: leaf locks held only around their own data), then a memory pool's lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/protocol/wire/block.h"
#include "tarvel/state/chain/block_index.h"
#include "tarvel/state/chain/chain_reader.h"
#include "tarvel/state/chain/deployments.h"
#include "tarvel/state/chain/ring_verify_telemetry.h"
#include "tarvel/state/chain/rolling_stats.h"
#include "tarvel/state/chain/sync_queries.h"
#include "tarvel/state/chainstate/murok_native_chain_state.h"
#include "tarvel/state/store/db.h"
#include "tarvel/state/utxo/chain_state.h"

namespace tarvel::chain {

class Chain {
 public:
  // Opens the chain over `db`, which the caller opened and closes after the chain's last use.
  // Refuses a parameter set whose genesis fields do not hash to themselves (assert_genesis_params'
  // errors); nothing else fails. Start-up upkeep, whose failures are ignored (a read-only store
  // simply refuses the writes): the commitment-hash index of the native output set is built if
  // missing, the rolling window is filled from the canonical tip, the layout version is recorded
  // and the head is made consistent with its index record and canonical entry (chain_meta.h).
  static common::Result<std::unique_ptr<Chain>> open(store::DB& db, params::ChainParams params);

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

  // ---- header rules (header_rules.h, deployments.h) ----
  common::Result<std::uint32_t> expected_next_bits(std::uint32_t candidate_time) const;
  common::Result<std::uint32_t> median_time_past(const BlockIndex& record) const;
  common::Status verify_checkpoint(std::int64_t height, const Hash& hash) const;
  // The deployment dashboard's answer for `name` at `tip`, cached per tip height.
  common::Result<DeploymentReport> deployment_state_dashboard(std::string_view name, const BlockIndex& tip);
  MurokMigrationPolicy murok_migration_policy(std::uint64_t height) const;

  // ---- synchronisation queries (sync_queries.h) ----
  common::Result<std::vector<Hash>> locator() const;
  common::Result<std::optional<Hash>> find_fork(std::span<const Hash> hashes) const;
  common::Result<std::vector<Header80>> headers_after(const Hash& fork, std::int64_t max_count) const;
  // Shuffled with a generator seeded from the wall clock in nanoseconds.
  common::Result<std::vector<std::string>> get_random_public_keys(std::int64_t count) const;

  // ---- statistics (rolling_stats.h, ring_verify_telemetry.h); no chain lock ----
  RollingStatsSnapshot rolling_snapshot() const { return roll_.snapshot(params_); }
  // Counts `block`, which has just become canonical at `height`, in the rolling window (replacing
  // whatever held its slot). Block acceptance calls it under the chain lock it holds.
  void update_rolling_after_canonical_apply(std::int64_t height, const wire::BlockV1& block);
  RingVerifyTelemetrySnapshot ring_verify_snapshot() const { return shadow_.snapshot(); }

 private:
  Chain(store::DB& db, params::ChainParams params, std::size_t rolling_window);

  // Refills the rolling window from the canonical blocks of the last W heights; no tip leaves it
  // as it is. REQUIRES: the caller holds mu_ (or the chain is not shared yet).
  common::Status rebuild_rolling_from_tip();

  store::DB& db_;
  const params::ChainParams params_;
  const ChainReader reader_;  // unlocked reads; every use holds mu_ or precedes sharing
  RingVerifyTelemetry shadow_;
  utxo::ChainState utxo_;
  chainstate::MurokNativeChainState ring_state_;
  RollingStats roll_;
  DeploymentCache deployments_;
  mutable std::shared_mutex mu_;  // the chain lock
};

}  // namespace tarvel::chain
