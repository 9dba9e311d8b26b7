// Rewind, reindex and prune: the maintenance operations that change the stored chain outside
// block acceptance.

#include <mutex>

#include "common/duration.h"
#include "common/hex.h"
#include "common/strconv.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/chain/ring_key_images.h"
#include "tarvel/state/chain/tx_location.h"
#include "tarvel/state/dbkeys/keys.h"

namespace tarvel::chain {

namespace {

// Takes blocks off the canonical chain through reorg_to, rebuilds the derived key families by
// replaying stored blocks, and drops old raw blocks and undo logs by height range. The three Chain
// methods do their store work under an exclusive lock on mu_. Replay and prefix deletion write in
// several batches, so an error part way leaves the earlier batches in place. Pruning restricts
// reindexing: once a canonical raw block is gone, the replay is refused before any wipe.
constexpr std::size_t kDeleteBatchKeys = 1000;
// Used when the caller passes a keep of zero or less.
constexpr std::int64_t kDefaultPruneKeep = 2016;
constexpr auto kReindexProgressEvery = std::chrono::seconds(2);

// "b2:rb:" or "b2:ud:" + height + 32 zero bytes: the first key of that height in the family.
common::Bytes height_range_key(std::string_view prefix, std::int64_t height) {
  // The extra 40 bytes are an 8-byte height and a 32-byte hash. Big-endian makes byte order follow
  // numeric order, so two such keys bound a span of heights: 255 (..00 ff) sorts before 256 (..01
  // 00), which little-endian would reverse.
  common::ByteWriter key(prefix.size() + 40);
  key.text(prefix).u64be(std::uint64_t(height)).bytes(Hash{});
  return key.take();
}

}  // namespace

// Gathers all matching keys in memory first, then deletes them in batches: 2500 keys go as 1000,
// 1000 and 500. On a failed write the result carries the error and the count from the batches
// already written.
PrefixDeletion delete_by_prefix(store::DB& db, common::ByteSpan prefix) {
  std::vector<common::Bytes> keys;
  auto walked = db.iter_prefix(prefix, [&](common::ByteSpan key, common::ByteSpan) {
    keys.emplace_back(key.begin(), key.end());
    return true;
  });
  if (!walked) return {0, walked};
  PrefixDeletion result;
  for (std::size_t start = 0; start < keys.size(); start += kDeleteBatchKeys) {
    store::Batch batch;
    const std::size_t end = std::min(keys.size(), start + kDeleteBatchKeys);
    for (std::size_t i = start; i < end; ++i) batch.del(std::move(keys[i]));
    if (auto written = db.write_batch(batch); !written) return {result.deleted, written};
    result.deleted += end - start;
  }
  return result;
}

// Succeeds without change when there is no tip or the target is at or above it. Without purge, the
// blocks taken off the chain keep their stored records.
common::Status Chain::rewind_to_height(std::int64_t target, bool purge, PayloadChanges* changes) {
  std::unique_lock lock(mu_);
  // Declared after the lock and so destroyed before it, on every return path, while mu_ is still
  // held.
  const PublishProgressOnExit publish{*this};
  PayloadChanges made;
  const ReportOnExit report{*this, made, changes};
  auto tip = reader_.tip();
  if (!tip) return std::unexpected(tip.error());
  if (!*tip) return {};
  if (target < 0) return common::fail("rewind target < 0");
  if (target >= (*tip)->height) return {};
  auto target_hash = reader_.canon_hash(target);
  if (!target_hash) return std::unexpected(target_hash.error());
  if (!*target_hash) return common::fail("missing canonical target");
  auto target_record = reader_.get_bi(**target_hash);
  if (!target_record) return std::unexpected(target_record.error());
  if (!*target_record) return common::fail("missing target bi");

  // Collected from the old tip down, before the reorganisation moves it. From tip 5 to target 3
  // this holds the hashes of 5 and 4; the target itself stays.
  std::vector<Hash> removed;
  BlockIndex walk = **tip;
  while (walk.height > target) {
    removed.push_back(walk.hash);
    auto parent = reader_.get_bi(walk.prev);
    if (!parent) return std::unexpected(parent.error());
    if (!*parent) return common::fail("broken prev during rewind");
    walk = **parent;
  }
  // Must succeed before the purge, which deletes the records of the blocks being disconnected.
  if (auto reorganised = reorg_to(**target_record, made); !reorganised) return reorganised;
  if (!purge) return {};

  // Deletions are only staged in the loop and written once at the end, so an error return inside
  // it removes nothing.
  store::Batch batch;
  for (const Hash& hash : removed) {
    auto raw = reader_.raw_block_bytes(hash);
    if (!raw) return std::unexpected(raw.error());
    if (*raw) {
      if (auto block = wire::parse_block_v1(**raw)) {
        for (const wire::TxV1& tx : block->txs) batch.del(dbkeys::tx_index(tx.txid()));
      }
    }
    // The raw key contains the height, which is read from the index record; that record is still
    // there because its own deletion is only staged.
    if (auto record = reader_.get_bi(hash); record && *record) batch.del(dbkeys::raw_block((*record)->height, hash));
    batch.del(dbkeys::legacy_block(hash));
    batch.del(dbkeys::block_index(hash));
  }
  return db_.write_batch(batch);
}

common::Status Chain::reindex_canonical_state(common::Logger& log, common::Clock& clock) {
  std::unique_lock lock(mu_);
  const PublishProgressOnExit publish{*this};
  auto tip = reader_.tip();
  if (!tip) return std::unexpected(tip.error());
  if (!*tip) return common::fail("no tip: chain not initialized");
  // Ensures at least one height, so hashes.back() below is valid.
  if ((*tip)->height < 0) return common::fail("invalid tip");
  const std::int64_t tip_height = (*tip)->height;
  const auto started = clock.steady_now();
  log.printf("[REINDEX] Tip height={} hash={}", tip_height, common::to_hex((*tip)->hash));

  // Kept in memory, indexed by height, because the canonical entries are among the families wiped
  // below and the replay rewrites them from this list.
  std::vector<Hash> hashes;
  for (std::int64_t height = 0; height <= tip_height; ++height) {
    auto hash = reader_.canon_hash(height);
    if (!hash) return std::unexpected(hash.error());
    if (!*hash) return common::fail("missing canonical hash at height {}", height);
    hashes.push_back(**hash);
  }
  // The replay reads every canonical block again: on a pruned store it would stop at the first
  // pruned height with the derived families already wiped, so refuse before wiping anything.
  for (std::int64_t height = 0; height <= tip_height; ++height) {
    auto raw = reader_.raw_block_bytes(hashes[std::size_t(height)]);
    if (!raw || !*raw) {
      const common::Error cause = raw ? common::Error("missing block raw") : raw.error();
      return common::wrapf(cause, "load block {} at height {}", common::to_hex(hashes[std::size_t(height)]), height);
    }
  }

  // Raw blocks and index records are not in this list, since the replay loads from them. The head
  // key is not wiped either; each replayed block overwrites it, so it climbs from genesis back to
  // the tip.
  for (std::string_view prefix : {dbkeys::kUtxoPrefix, dbkeys::kLegacyUndoPrefix, dbkeys::kKeyImagePrefix,
                                  dbkeys::kTxIndexPrefix, dbkeys::kFeeRatePrefix, dbkeys::kCanonPrefix}) {
    const PrefixDeletion wiped = delete_by_prefix(db_, common::as_bytes(prefix));
    if (!wiped.status) return wiped.status;
    log.printf("[REINDEX] wiped {} keys for prefix {}", wiped.deleted, common::quote(prefix));
  }
  // Blocks once refused are judged afresh when they come again.
  if (const PrefixDeletion unmarked = delete_by_prefix(db_, common::as_bytes(dbkeys::kInvalidBlockPrefix));
      !unmarked.status) {
    return unmarked.status;
  }

  auto last_progress = started;
  for (std::int64_t height = 0; height <= tip_height; ++height) {
    const Hash& hash = hashes[std::size_t(height)];
    auto block = reader_.load_block(hash);
    if (!block) return common::wrapf(block.error(), "load block {} at height {}", common::to_hex(hash), height);
    auto key_images = collect_ring_key_images(block->txs);
    if (!key_images) return common::wrapf(key_images.error(), "collect keyimages height {}", height);
    if (auto gate = reject_legacy_transparent_block(block->txs); !gate) {
      return common::wrapf(gate.error(), "transparent gate height {}", height);
    }
    // Everything derived from this block joins this one batch, along with its canonical entry and
    // the head.
    auto connect = utxo_.build_connect_batch(height, block->txs, hash);
    if (!connect) return common::wrapf(connect.error(), "utxo connect height {}", height);
    store::Batch& batch = connect->batch;
    if (auto staged = check_and_stage_nullifiers(batch, height, *key_images); !staged) {
      return common::wrapf(staged.error(), "nullifier stage height {}", height);
    }
    batch.put(dbkeys::canon(height), hash);
    batch.put(common::as_bytes(dbkeys::kHeadKey), hash);
    common::ByteWriter fee_rate;
    fee_rate.u64le(std::uint64_t(block_fee_rate(connect->fees, block->weight())));
    batch.put(dbkeys::fee_rate_height(height), fee_rate.view());
    for (std::uint32_t j = 0; j < block->txs.size(); ++j) {
      batch.put(dbkeys::tx_index(block->txs[j].txid()), encode_tx_location({hash, j, std::uint64_t(height)}));
    }
    // The wipe took the native key images with the transparent ones (one family): an applied
    // payload's inputs stay spent only if the replay records them again.
    auto applied = murok_native_block_payload_applied(db_, hash);
    if (!applied) return common::wrapf(applied.error(), "ring payload height {}", height);
    // A payload can be stored without having been applied; its key images must not count as spent.
    if (*applied) {
      auto payload = load_murok_native_block_payload(db_, hash);
      if (!payload) return common::wrapf(payload.error(), "ring payload height {}", height);
      if (*payload) chainstate::MurokNativeChainState::stage_key_images(batch, std::uint32_t(height), **payload);
    }
    // Written before the next height is connected, so later blocks can spend outputs created here.
    if (auto written = db_.write_batch(batch); !written) {
      return common::wrapf(written.error(), "write batch height {}", height);
    }
    if (clock.steady_now() - last_progress > kReindexProgressEvery) {
      log.printf("[REINDEX] progressed height={}/{}", height, tip_height);
      last_progress = clock.steady_now();
    }
  }
  log.printf("[REINDEX] done. head={} height={} elapsed={}", common::to_hex(hashes.back()), tip_height,
             common::format_duration(std::chrono::duration_cast<common::Duration>(clock.steady_now() - started)));
  return {};
}

// Returns the cutoff height, or 0 when nothing was pruned. With tip 5000 and keep 2016 the cutoff
// is 2984: heights 0 to 2983 go, and 2984 to 5000 stay, which is the tip plus 2016 blocks below
// it.
common::Result<std::int64_t> Chain::prune_now(bool enabled, std::int64_t keep) {
  if (!enabled) return 0;
  std::unique_lock lock(mu_);
  auto tip_height = reader_.tip_height();
  if (!tip_height) return std::unexpected(tip_height.error());
  if (keep <= 0) keep = kDefaultPruneKeep;
  if (*tip_height <= keep) return 0;
  const std::int64_t cutoff = *tip_height - keep;
  const common::Bytes raw_start = height_range_key(dbkeys::kRawBlockPrefix, 0);
  // The first possible key of the cutoff height, so that height's real blocks sort after it and
  // survive.
  const common::Bytes raw_end = height_range_key(dbkeys::kRawBlockPrefix, cutoff);
  if (auto pruned = db_.delete_range(raw_start, raw_end); !pruned) return common::wrapf(pruned.error(), "prune raw blocks");
  const common::Bytes undo_start = height_range_key(dbkeys::kUndoPrefix, 0);
  const common::Bytes undo_end = height_range_key(dbkeys::kUndoPrefix, cutoff);
  if (auto pruned = db_.delete_range(undo_start, undo_end); !pruned) return common::wrapf(pruned.error(), "prune undo logs");
  (void)db_.compact_range(raw_start, raw_end);
  (void)db_.compact_range(undo_start, undo_end);
  // Compaction results are ignored because the deletions have already succeeded by then.
  return cutoff;
}

}  // namespace tarvel::chain
