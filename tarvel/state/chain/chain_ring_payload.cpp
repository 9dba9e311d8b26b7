// The bridge between canonical blocks and the Murok-native chain state: a block's stored ring
// payload is applied in chain order, as the block becomes canonical when every block below has its
// payload applied, or later when the payloads below it have come; it is taken back as the block
// leaves. The native height, kept with every apply and disconnect, says how far the state reaches.

#include <mutex>

#include "common/hex.h"

#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/dbkeys/keys.h"
#include "tarvel/state/mempool/mempool_v21.h"
#include "tarvel/state/murokconsensus/backend.h"
#include "tarvel/state/murokprod/health.h"
#include "tarvel/state/utxo/subsidy.h"

namespace tarvel::chain {

namespace {

// The most the payload's coinbase mint may create: the block subsidy plus the fees of the
// payload's other transactions; 0 without a mint.
std::uint64_t mint_bound(const params::ChainParams& params, std::int64_t height, std::span<const MurokNativeTxV1> txs) {
  if (txs.empty() || !is_payload_coinbase_mint(0, txs[0])) return 0;
  std::uint64_t bound = std::uint64_t(utxo::block_subsidy(params, height));
  for (const MurokNativeTxV1& tx : txs.subspan(1)) bound += tx.fee;
  return bound;
}

}  // namespace

common::Result<std::optional<std::string>> Chain::expected_ring_payload_commitment_hex(const BlockIndex& record) const {
  auto block = reader_.load_block(record.hash);
  if (!block) return std::unexpected(block.error());
  return extract_ring_payload_commitment_hex_from_block(*block);
}

namespace {

common::Status committed_payload_matches(std::span<const MurokNativeTxV1> txs, const std::string& want) {
  const std::string got = ring_payload_commitment_hex(txs);
  if (got != want) return common::fail("ring payload commitment mismatch: got={} want={}", got, want);
  return {};
}

}  // namespace

common::Status Chain::verify_stored_ring_payload_commitment(std::span<const MurokNativeTxV1> txs,
                                                            const BlockIndex& record) const {
  auto want = expected_ring_payload_commitment_hex(record);
  if (!want) return std::unexpected(want.error());
  if (!*want) return common::fail("missing coinbase for ring payload commitment");
  return committed_payload_matches(txs, **want);
}

common::Result<Chain::StagedPayload> Chain::stage_apply_ring_payload(store::Batch& batch, const BlockIndex& record,
                                                                     const wire::BlockV1& block,
                                                                     ForeignPayload foreign) {
  // A block that commits to nothing (or to the empty list, which is never stored) has nothing to
  // wait for; whatever is stored under its hash is no one's payload.
  const auto commitment = extract_ring_payload_commitment_hex_from_block(block);
  if (!commitment || *commitment == ring_payload_commitment_hex({}))
    return StagedPayload{.complete = true, .txids = {}};
  auto applied = murok_native_block_payload_applied(db_, record.hash);
  if (applied && *applied) return StagedPayload{.complete = true, .txids = {}};
  auto raw = load_murok_native_block_payload_raw(db_, record.hash);
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return StagedPayload{};
  auto txs = decode_ring_block_payload(**raw);
  if (!txs) return common::fail(common::own_failure(txs.error()));  // stored encoded by this node
  // Any peer may send a payload for any hash, so one that does not match its block says nothing
  // against the block: as the block is attached it is left aside, as if it had not come.
  if (auto committed = committed_payload_matches(*txs, *commitment); !committed) {
    if (foreign == ForeignPayload::leave_aside) return StagedPayload{};
    return std::unexpected(committed.error());
  }
  if (auto mlkem = murokprod::require_murok_mlkem(); !mlkem) return std::unexpected(mlkem.error());
  const std::uint64_t height = std::uint64_t(record.height);
  auto txids = ring_state_.stage_connect_block_verified_with_policy(
      batch, std::uint32_t(height), *txs, verifier_, mint_bound(params_, record.height, *txs), record.hash,
      murokconsensus::kDefaultConsensusLimits, chain::murok_migration_policy(params_, height));
  if (!txids) return std::unexpected(txids.error());
  for (std::uint32_t position = 0; position < txs->size(); ++position) {
    const Hash& txid = (*txids)[position];
    batch.put(dbkeys::ring_tx_index(txid), encode_tx_location({record.hash, position, height}));
    // A transaction a disconnect parked leaves the park as it is mined again; no other has a key
    // there to delete.
    if (parked_.contains(txid)) batch.del(dbkeys::ring_reorg(txid));
  }
  common::ByteWriter fee_rate;
  fee_rate.u64le(ring_payload_fee_rate(*txs));
  batch.put(dbkeys::ring_vweight_fee_rate_height(record.height), fee_rate.view());
  batch.put(dbkeys::ring_applied(record.hash), common::Bytes{0x01});
  return StagedPayload{.complete = true, .txids = std::move(*txids)};
}

common::Result<Chain::StagedTakeBack> Chain::stage_disconnect_ring_payload(store::Batch& batch,
                                                                           const BlockIndex& record) {
  // Only an applied payload has native state to take back. One never applied (above the native
  // height, or refused) left no undo record, and may even be no one's payload: taking it back
  // would fail for ever and pin its block to the canonical chain.
  auto applied = murok_native_block_payload_applied(db_, record.hash);
  if (!applied) return std::unexpected(applied.error());
  if (!*applied) return StagedTakeBack{};
  auto txs = load_murok_native_block_payload(db_, record.hash);
  if (!txs) return std::unexpected(txs.error());
  if (!*txs || (*txs)->empty()) return StagedTakeBack{};
  if (auto committed = verify_stored_ring_payload_commitment(**txs, record); !committed) {
    return std::unexpected(committed.error());
  }
  if (auto undone = ring_state_.stage_disconnect_block(batch, record.hash); !undone) {
    return std::unexpected(undone.error());
  }
  StagedTakeBack staged{.taken_back = true, .parked = {}};
  for (std::size_t position = 0; position < (*txs)->size(); ++position) {
    const MurokNativeTxV1& tx = (**txs)[position];
    const Hash txid = muroknative::tx_id(tx);
    batch.del(dbkeys::ring_tx_index(txid));
    // A mint is only valid in its own block: parked, it would be offered to the pool for ever.
    if (is_payload_coinbase_mint(position, tx)) continue;
    batch.put(dbkeys::ring_reorg(txid), muroknative::serialize_full(tx));
    staged.parked.push_back(txid);
  }
  batch.del(dbkeys::ring_vweight_fee_rate_height(record.height));
  batch.del(dbkeys::ring_fee_rate_height(record.height));
  batch.del(dbkeys::ring_applied(record.hash));
  return staged;
}

void Chain::note_taken_back(const StagedTakeBack& staged) {
  parked_.insert(staged.parked.begin(), staged.parked.end());
  // The outputs it made left the output set, a mint's too: a pooled transaction naming one in its
  // ring can no longer be mined.
  if (staged.taken_back) ring_check_owed_ = true;
}

void Chain::note_applied(std::span<const Hash> txids, PayloadChanges& changes) {
  for (const Hash& txid : txids) parked_.erase(txid);
  changes.applied.insert(changes.applied.end(), txids.begin(), txids.end());
}

void Chain::note_owed(PayloadChanges& changes) const {
  changes.parked = !parked_.empty();
  changes.ring_check_owed = ring_check_owed_;
}

void Chain::report_changes(PayloadChanges& changes, PayloadChanges* out) const {
  note_owed(changes);
  if (out != nullptr) *out = std::move(changes);
}

void Chain::stage_native_height(store::Batch& batch, std::int64_t height) {
  common::ByteWriter value;
  value.u64be(std::uint64_t(height));
  batch.put(common::as_bytes(dbkeys::kNativeHeightKey), value.view());
}

void Chain::publish_native_progress() {
  auto tip = reader_.tip();
  if (!tip) return;  // the last published progress stands until the store reads again
  chainstate::NativeProgress progress{.height = native_height_, .tip_height = *tip ? (*tip)->height : -1, .gap = {}};
  if (progress.catching_up()) {
    auto gap = reader_.canon_hash(progress.height + 1);
    if (!gap || !*gap) return;
    progress.gap = chainstate::PayloadGap{progress.height + 1, **gap};
  }
  ring_state_.publish_progress(progress);
}

namespace {

// "81-84,90": ascending heights, runs joined.
std::string height_runs(const std::vector<std::int64_t>& heights) {
  std::string text;
  for (std::size_t i = 0; i < heights.size();) {
    std::size_t last = i;
    while (last + 1 < heights.size() && heights[last + 1] == heights[last] + 1) ++last;
    if (!text.empty()) text += ',';
    text += last == i ? fmt::format("{}", heights[i]) : fmt::format("{}-{}", heights[i], heights[last]);
    i = last + 1;
  }
  return text;
}

}  // namespace

common::Status Chain::resume_native_state(common::Logger* log) {
  native_height_ = -1;
  auto tip = reader_.tip();
  if (!tip) return std::unexpected(tip.error());
  if (!*tip) return {};
  const std::int64_t tip_height = (*tip)->height;
  auto stored = db_.get(common::as_bytes(dbkeys::kNativeHeightKey));
  if (!stored) return std::unexpected(stored.error());
  std::optional<std::int64_t> recorded;
  if (*stored && (*stored)->size() == 8) {
    common::ByteReader reader(**stored);
    recorded = std::int64_t(reader.u64be().value_or(0));
  }

  // Up from what the record vouches for (everything, for a store written before it was kept): a
  // block is done when its payload is applied or it commits to none. A pruned block cannot be
  // judged any more, and is deeper than any payload could still be fetched for: it counts as done.
  const auto canonical = [&](std::int64_t height) -> common::Result<Hash> {
    auto hash = reader_.canon_hash(height);
    if (!hash) return std::unexpected(hash.error());
    if (!*hash) {
      return common::fail(
          common::own_failure(common::Error(fmt::format("missing canonical hash at height {}", height))));
    }
    return **hash;
  };
  std::int64_t height = recorded ? std::min(*recorded, tip_height) + 1 : 0;
  for (; height <= tip_height; ++height) {
    auto hash = canonical(height);
    if (!hash) return std::unexpected(hash.error());
    auto applied = murok_native_block_payload_applied(db_, *hash);
    if (!applied) return std::unexpected(applied.error());
    if (*applied) continue;
    auto block = reader_.load_block(*hash);
    if (!block && block.error().is(kMissingBlockRawError)) continue;
    if (!block) return std::unexpected(block.error());
    const auto commitment = extract_ring_payload_commitment_hex_from_block(*block);
    if (commitment && *commitment != ring_payload_commitment_hex({})) break;
  }
  const std::int64_t native = height - 1;
  native_height_ = native;  // what the store holds now, whether or not the writes below land

  // Payloads that an earlier version applied above a missing one are taken back, newest first, so
  // that they are applied again in order once the gap is filled.
  std::vector<std::int64_t> taken_back;
  for (std::int64_t above = tip_height; above > height; --above) {
    auto hash = canonical(above);
    if (!hash) return std::unexpected(hash.error());
    auto applied = murok_native_block_payload_applied(db_, *hash);
    if (!applied) return std::unexpected(applied.error());
    if (!*applied) continue;
    auto record = reader_.get_bi(*hash);
    if (!record) return std::unexpected(record.error());
    if (!*record) return common::fail(common::own_failure(common::Error("missing canonical bi")));
    store::Batch batch;
    auto staged = stage_disconnect_ring_payload(batch, **record);
    if (!staged) return std::unexpected(staged.error());
    if (auto written = db_.write_batch(batch); !written) return written;
    note_taken_back(*staged);
    taken_back.push_back(above);
  }
  if (!recorded || *recorded != native) {
    store::Batch batch;
    stage_native_height(batch, native);
    if (auto written = db_.write_batch(batch); !written) return written;
  }
  if (log == nullptr || taken_back.empty()) return {};
  auto gap = canonical(height);
  if (!gap) return std::unexpected(gap.error());
  std::ranges::reverse(taken_back);
  log->printf(
      "[MurokNative][Resume] ring payloads applied above a missing one taken back heights={} "
      "missing_height={} block={}",
      height_runs(taken_back), height, common::to_hex(*gap));
  return {};
}

void Chain::resume_payload_application(common::Logger* log) {
  {
    std::unique_lock lock(mu_);
    (void)apply_stored_payloads_locked();  // a failure is met again, and logged, as peers bring blocks
    publish_native_progress();
  }
  const chainstate::NativeProgress progress = native_progress();
  if (log == nullptr || !progress.gap) return;
  log->printf("[MurokNative][Resume] native state catching up native_height={} missing_height={} block={}",
              progress.height, progress.gap->height, common::to_hex(progress.gap->block));
}

common::Result<Chain::PayloadApplication> Chain::apply_stored_payloads_in_order() {
  std::unique_lock lock(mu_);
  auto applied = apply_stored_payloads_locked();
  publish_native_progress();
  if (applied) note_owed(applied->changes);
  return applied;
}

common::Result<Chain::PayloadApplication> Chain::apply_stored_payloads_locked() {
  PayloadApplication done;
  for (;;) {
    const std::int64_t height = native_height_ + 1;
    auto hash = reader_.canon_hash(height);
    if (!hash) return std::unexpected(hash.error());
    if (!*hash) return done;  // the native state reaches the tip
    auto record = reader_.get_bi(**hash);
    if (!record) return std::unexpected(record.error());
    if (!*record) return common::fail(common::own_failure(common::Error("missing canonical bi")));
    auto block = reader_.load_block(**hash);
    if (!block) return std::unexpected(block.error());
    store::Batch batch;
    auto staged = stage_apply_ring_payload(batch, **record, *block, ForeignPayload::refuse);
    if (!staged) {
      done.failed.emplace(**record, staged.error());
      return done;
    }
    if (!staged->complete) return done;  // its payload has not come: the ones above wait with it
    stage_native_height(batch, height);
    if (auto written = db_.write_batch(batch); !written) return std::unexpected(written.error());
    native_height_ = height;
    if (staged->txids.empty()) continue;
    done.applied.push_back(**record);
    note_applied(staged->txids, done.changes);
  }
}

common::Result<std::vector<chainstate::PayloadGap>> Chain::unapplied_payload_blocks() const {
  std::shared_lock lock(mu_);
  std::vector<chainstate::PayloadGap> unapplied;
  for (std::int64_t height = native_height_ + 1;; ++height) {
    auto hash = reader_.canon_hash(height);
    if (!hash) return std::unexpected(hash.error());
    if (!*hash) return unapplied;
    auto block = reader_.load_block(**hash);
    if (!block) return std::unexpected(block.error());
    if (extract_ring_payload_commitment_hex_from_block(*block)) unapplied.push_back({height, **hash});
  }
}

common::Result<Hash> Chain::store_mined_block(const wire::BlockV1& block, std::span<const MurokNativeTxV1> payload,
                                              PayloadChanges* changes) {
  std::unique_lock lock(mu_);
  const Hash hash = block.header.hash_le();
  // Stored first, the payload is applied with the block as it becomes canonical, in one batch.
  if (auto stored = store_murok_native_block_payload(db_, payload, hash); !stored)
    return std::unexpected(stored.error());
  PayloadChanges made;
  auto stored = store_block_locked(block, made);
  publish_native_progress();
  report_changes(made, changes);
  if (!stored) {
    // A block refused before it was stored leaves no payload behind either.
    if (auto kept = reader_.get_bi(hash); kept && !*kept) (void)store_murok_native_block_payload(db_, {}, hash);
  }
  return stored;
}

common::Result<std::vector<MurokNativeTxV1>> Chain::read_park() const {
  std::vector<MurokNativeTxV1> parked;
  auto walked = db_.iter_prefix(common::as_bytes(dbkeys::kRingReorgPrefix),
                                [&](common::ByteSpan, common::ByteSpan value) {
                                  auto parsed = muroknative::parse_murok_native_tx(value);
                                  if (parsed && parsed->consumed == value.size()) parked.push_back(std::move(parsed->tx));
                                  return true;
                                });
  if (!walked) return std::unexpected(walked.error());
  return parked;
}

common::Result<std::vector<Hash>> Chain::settle_ring_pool(mempool::MempoolV21* pool, const PayloadChanges& changes) {
  if (pool == nullptr || changes.empty()) return std::vector<Hash>{};
  // Held exclusively as admissions hold it: a transaction judged against the key images and the
  // output set before the blocks came is either in the pool for the sweeps below or judged again
  // after them.
  std::unique_lock lock(mu_);
  for (const Hash& txid : changes.applied) pool->remove_tx(txid);
  if (!changes.applied.empty()) pool->remove_chain_conflicts();
  // While the state catches up its output set is not yet the chain's: the look waits until it is.
  // A look-up that failed kept its transaction unjudged: the check stays owed, and every block
  // stored from now on reports it, until a sweep reads every member.
  if (ring_check_owed_ && native_state_whole_locked()) ring_check_owed_ = !pool->remove_missing_ring_members();
  if (!changes.parked) return std::vector<Hash>{};
  return offer_park_locked(*pool);
}

bool Chain::native_state_whole_locked() const {
  auto tip = reader_.tip();
  return tip && native_height_ >= (*tip ? (*tip)->height : -1);
}

common::Result<std::vector<Hash>> Chain::offer_park_locked(mempool::MempoolV21& pool) {
  auto parked = read_park();
  if (!parked) return std::unexpected(parked.error());
  const std::int64_t height = reader_.tip_height().value_or(0);
  parked_.clear();
  std::vector<Hash> admitted;
  for (const MurokNativeTxV1& tx : *parked) {
    const Hash txid = muroknative::tx_id(tx);
    const common::Status added = pool.add_tx(height, tx);
    if (added) admitted.push_back(txid);
    // A failed delete leaves the transaction parked, and offered again.
    if ((added || added.error().is(mempool::kFinalRefusal)) && db_.del(dbkeys::ring_reorg(txid))) continue;
    parked_.insert(txid);
  }
  return admitted;
}

common::Result<std::optional<TxLocation>> Chain::lookup_ring_transaction(const Hash& txid) const {
  auto stored = db_.get(dbkeys::ring_tx_index(txid));
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::nullopt;
  return decode_tx_location(**stored);
}

}  // namespace tarvel::chain
