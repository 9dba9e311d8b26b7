/*
 * Keeps the numbered output set in a key-value store and lets callers recognise a ring member by
 * its commitment hash. Adding, marking and removing outputs only stage changes in the caller's
 * batch, so a block's edits land together when the caller writes it; building the index and
 * repairing the set write batches of their own. Index entries go through one staging helper that
 * looks at the batch before the store and lets the first output under a hash win. The scans rely
 * on ascending gidx order to keep that rule.
 */
#include "tarvel/state/chainstate/out_set.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>
#include <vector>

#include "tarvel/protocol/muroknative/artifact_messages.h"
#include "tarvel/state/dbkeys/keys.h"

namespace tarvel::chainstate {

namespace {

// The gidx of an "b2:out:" key, or nullopt for a key of another length.
std::optional<std::uint64_t> gidx_of_out_key(common::ByteSpan key) {
  // The length check comes first because the load below reads eight bytes at a fixed offset after
  // the prefix.
  if (key.size() != dbkeys::kOutKeySize) return std::nullopt;
  // Big-endian digits make the byte order of keys equal to the numeric order of gidx, so a prefix
  // scan meets 255 before 256.
  return common::load_be64(key.data() + dbkeys::kOutPrefix.size());
}

// Calls `visit` with every stored output that reads, in gidx order, until it answers false. Keys of
// another length and values that do not decode are skipped.
common::Status for_each_readable_output(const store::DB& db,
                                        const std::function<bool(std::uint64_t, const TxOutMurokNative&)>& visit) {
  return db.iter_prefix(common::as_bytes(dbkeys::kOutPrefix), [&](common::ByteSpan key, common::ByteSpan value) {
    const auto gidx = gidx_of_out_key(key);
    if (!gidx) return true;
    auto out = decode_native_output(value);
    // An undecodable value answers true, which moves the scan on; only `visit` can end it early.
    // The returned status covers the scan alone, so a visitor that fails has to carry its own
    // error out through a captured variable.
    return !out || visit(*gidx, *out);
  });
}

// Every key under `prefix`, ascending.
common::Result<std::vector<common::Bytes>> keys_under(const store::DB& db, std::string_view prefix) {
  std::vector<common::Bytes> keys;
  auto scanned = db.iter_prefix(common::as_bytes(prefix), [&](common::ByteSpan key, common::ByteSpan) {
    keys.emplace_back(key.begin(), key.end());
    return true;
  });
  if (!scanned) return std::unexpected(scanned.error());
  return keys;
}

// What makes two stored outputs the same output: the creating txid, its vout and the commitment.
using OutputIdentity = std::array<std::uint8_t, 32 + 2 + 32>;

// Packs txid at offset 0, vout at 32 and commitment at 34, 66 bytes in all. Height, spent flag,
// one-time key and note are left out, so two records differing only in those count as the same
// output.
OutputIdentity identity_of(const StoredOutput& stored) {
  OutputIdentity id{};
  std::copy(stored.meta.txid.begin(), stored.meta.txid.end(), id.begin());
  common::store_le16(id.data() + 32, stored.meta.vout);
  std::copy(stored.out.commitment.begin(), stored.out.commitment.end(), id.begin() + 34);
  return id;
}

}  // namespace

common::Result<std::uint64_t> OutSet::out_count() const {
  auto stored = db_.get(common::as_bytes(dbkeys::kOutCountKey));
  if (!stored) return std::unexpected(stored.error());
  // An absent count means an empty set, while a value of the wrong length is an error, so damage
  // is not read as zero and gidx 0 handed out again.
  if (!*stored) return 0;
  if ((*stored)->size() != 8) return common::fail("bad outcount encoding");
  return common::load_be64((*stored)->data());
}

// Looks up each hash in three places in order: puts staged in this batch, deletes staged in this
// batch, then the store. With gidx 5 and 9 sharing a hash, 5 gets the entry and staging 9 leaves
// it alone, whether 5 is already stored or only staged.
common::Status OutSet::stage_index_entries(store::Batch& batch, std::uint64_t gidx, const TxOutMurokNative& out) const {
  for (const Hash32& hash : muroknative::murok_output_commitment_hashes(out)) {
    common::Bytes key = dbkeys::out_commitment(hash);
    if (batch.puts().contains(key)) continue;
    // A key this batch deletes is still visible in the store, so the store is asked only when no
    // delete is staged. Otherwise the doomed entry would suppress its replacement.
    if (!batch.dels().contains(key)) {
      auto stored = db_.get(key);
      if (!stored) return std::unexpected(stored.error());
      if (*stored) continue;
    }
    batch.put(std::move(key), encode_gidx(gidx));
  }
  return {};
}

// Both records belong in the same batch because get_output treats an output without metadata as an
// error. The stored count is not touched here; the caller has to stage it.
common::Status OutSet::put_output(store::Batch& batch, std::uint64_t gidx, const TxOutMurokNative& out,
                                  const OutMeta& meta) const {
  batch.put(dbkeys::out(gidx), encode_native_output(out));
  batch.put(dbkeys::out_meta(gidx), encode_out_meta(meta));
  return stage_index_entries(batch, gidx, out);
}

common::Result<std::optional<StoredOutput>> OutSet::get_output(std::uint64_t gidx) const {
  auto raw = db_.get(dbkeys::out(gidx));
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::nullopt;
  auto out = decode_native_output(**raw);
  if (!out) return std::unexpected(out.error());
  auto raw_meta = db_.get(dbkeys::out_meta(gidx));
  if (!raw_meta) return std::unexpected(raw_meta.error());
  // A missing output is an ordinary empty answer, but an output without its metadata breaks the
  // pairing made by put_output and is reported as an error.
  if (!*raw_meta) return common::fail("missing outmeta");
  auto meta = decode_out_meta(**raw_meta);
  if (!meta) return std::unexpected(meta.error());
  return StoredOutput{std::move(*out), *meta};
}

common::Result<std::optional<bool>> OutSet::mark_spent(store::Batch& batch, std::uint64_t gidx, bool spent) const {
  auto raw_meta = db_.get(dbkeys::out_meta(gidx));
  if (!raw_meta) return std::unexpected(raw_meta.error());
  if (!*raw_meta) return std::nullopt;
  auto meta = decode_out_meta(**raw_meta);
  if (!meta) return std::unexpected(meta.error());
  // The old flag is taken before the overwrite so the caller can restore it later. Two calls for
  // one gidx before the batch is written both return the stored flag, not the one staged by the
  // first call.
  const bool previous = meta->spent;
  meta->spent = spent;
  batch.put(dbkeys::out_meta(gidx), encode_out_meta(*meta));
  return previous;
}

// An error part way leaves earlier deletes staged, so the caller must not write the batch after a
// failure. The output count is left for the caller to lower.
common::Status OutSet::remove_outputs(store::Batch& batch, std::span<const std::uint64_t> gidxs) const {
  // The whole group is needed for the ownership test below. If 8 and 9 share a hash and both go,
  // the entry names 8, and it is deleted while handling either; if it names 3, which stays, it
  // survives both.
  const std::set<std::uint64_t> removed(gidxs.begin(), gidxs.end());
  for (std::uint64_t gidx : gidxs) {
    auto stored = get_output(gidx);
    if (!stored) return std::unexpected(stored.error());
    if (*stored) {
      for (const Hash32& hash : muroknative::murok_output_commitment_hashes((*stored)->out)) {
        common::Bytes key = dbkeys::out_commitment(hash);
        auto entry = db_.get(key);
        if (!entry) return std::unexpected(entry.error());
        // An entry naming an output that stays (an earlier one with the same hash) is kept.
        if (*entry && ((*entry)->size() != 8 || removed.contains(common::load_be64((*entry)->data())))) {
          batch.del(std::move(key));
        }
      }
    }
    // These deletes are staged even when no output was found, so metadata left without an output
    // is cleared as well.
    batch.del(dbkeys::out(gidx));
    batch.del(dbkeys::out_meta(gidx));
  }
  return {};
}

common::Status OutSet::ensure_commitment_index() {
  const common::ByteSpan marker = common::as_bytes(dbkeys::kOutCommitmentIndexBuiltKey);
  auto built = db_.get(marker);
  if (!built) return std::unexpected(built.error());
  if (*built) return {};
  store::Batch batch;
  // Holds the visitor's error, since stopping the scan early does not by itself make the scan's
  // status a failure. Both are checked before the marker is staged.
  common::Status staged;
  auto scanned = for_each_readable_output(db_, [&](std::uint64_t gidx, const TxOutMurokNative& out) {
    staged = stage_index_entries(batch, gidx, out);
    return staged.has_value();
  });
  if (!scanned) return scanned;
  if (!staged) return staged;
  // The marker travels in the same batch as the entries, because has_commitment_hash takes it as
  // proof that a miss is final.
  batch.put(marker, common::Bytes{0x01});
  return db_.write_batch(batch);
}

common::Result<bool> OutSet::has_commitment_hash(const Hash32& commitment_hash) {
  const common::Bytes key = dbkeys::out_commitment(commitment_hash);
  auto entry = db_.get(key);
  if (!entry) return std::unexpected(entry.error());
  if (*entry) return true;
  // Once built, the index holds every hash a stored output carries: a miss is final. Scanning here
  // would let anyone who names an unknown hash make this node decode its whole output set.
  auto built = db_.get(common::as_bytes(dbkeys::kOutCommitmentIndexBuiltKey));
  if (!built) return std::unexpected(built.error());
  if (*built) return false;

  std::optional<std::uint64_t> found;
  auto scanned = for_each_readable_output(db_, [&](std::uint64_t gidx, const TxOutMurokNative& out) {
    const auto hashes = muroknative::murok_output_commitment_hashes(out);
    if (std::find(hashes.begin(), hashes.end(), commitment_hash) == hashes.end()) return true;
    // The scan ascends, so the first match is the lowest gidx, the same output the full index
    // build would name.
    found = gidx;
    return false;
  });
  if (!scanned) return std::unexpected(scanned.error());
  if (!found) return false;
  // Only this one hash is recorded and the built marker stays unset, so a miss on another hash
  // still scans.
  if (auto written = db_.put(key, encode_gidx(*found)); !written) return std::unexpected(written.error());
  return true;
}

// Works in three passes: collect the first copy of each output below the count, stage the families
// again under dense numbers, then translate the undo records. For example, with count 5, outputs
// at 0, 1, 2 and 4, and 2 repeating 0, the kept list is 0, 1, 4 and these become 0, 1, 2. An
// output below the count that cannot be decoded ends the repair with an error before anything is
// written.
common::Result<OutSetDedupRepairReport> OutSet::repair_duplicate_canonical_outputs() {
  OutSetDedupRepairReport report;
  auto count = out_count();
  if (!count) return std::unexpected(count.error());
  report.before_out_count = *count;

  auto out_keys = keys_under(db_, dbkeys::kOutPrefix);
  if (!out_keys) return std::unexpected(out_keys.error());
  std::vector<std::pair<std::uint64_t, StoredOutput>> kept;  // (old gidx, output), old gidx ascending
  std::set<OutputIdentity> seen;
  for (const common::Bytes& key : *out_keys) {
    const auto gidx = gidx_of_out_key(key);
    if (!gidx || *gidx >= *count) continue;
    auto stored = get_output(*gidx);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) continue;
    ++report.live_outputs_before;
    // Keys come in ascending order, so the copy with the lowest gidx is kept, together with its
    // own metadata.
    if (seen.insert(identity_of(**stored)).second) {
      kept.emplace_back(*gidx, std::move(**stored));
    } else {
      ++report.duplicates_removed;
    }
  }
  report.after_out_count = kept.size();
  // Gidx values are distinct and below the count, so as many live outputs as the count means there
  // is no gap; without duplicates the numbering is already dense.
  if (report.duplicates_removed == 0 && report.live_outputs_before == *count) return report;

  // old gidx → new gidx: the position among the kept outputs.
  const auto renumber = [&](std::uint64_t old_gidx) -> std::optional<std::uint64_t> {
    const auto it = std::lower_bound(kept.begin(), kept.end(), old_gidx,
                                     [](const auto& entry, std::uint64_t g) { return entry.first < g; });
    if (it == kept.end() || it->first != old_gidx) return std::nullopt;
    return std::uint64_t(it - kept.begin());
  };
  // The number of kept outputs below an old count: the same count in the new numbering.
  const auto renumber_count = [&](std::uint64_t old_count) {
    return std::uint64_t(std::lower_bound(kept.begin(), kept.end(), old_count,
                                          [](const auto& entry, std::uint64_t g) { return entry.first < g; }) -
                         kept.begin());
  };

  store::Batch batch;
  // The deletes must be staged before the outputs are put back: stage_index_entries then treats
  // the old entries as absent and writes new ones with the new gidx. Whole families are cleared,
  // including records at or above the count.
  for (std::string_view prefix : {dbkeys::kOutPrefix, dbkeys::kOutMetaPrefix, dbkeys::kOutCommitmentPrefix}) {
    auto keys = keys_under(db_, prefix);
    if (!keys) return std::unexpected(keys.error());
    for (common::Bytes& key : *keys) batch.del(std::move(key));
  }
  for (std::uint64_t new_gidx = 0; new_gidx < kept.size(); ++new_gidx) {
    const StoredOutput& stored = kept[new_gidx].second;
    if (auto put = put_output(batch, new_gidx, stored.out, stored.meta); !put) return std::unexpected(put.error());
  }
  batch.put(common::as_bytes(dbkeys::kOutCountKey), encode_gidx(kept.size()));

  std::vector<std::pair<common::Bytes, common::Bytes>> undo_records;
  auto scanned = db_.iter_prefix(common::as_bytes(dbkeys::kNativeUndoPrefix),
                                 [&](common::ByteSpan key, common::ByteSpan value) {
                                   undo_records.emplace_back(common::Bytes(key.begin(), key.end()),
                                                             common::Bytes(value.begin(), value.end()));
                                   return true;
                                 });
  if (!scanned) return std::unexpected(scanned.error());
  for (auto& [key, value] : undo_records) {
    auto record = decode_undo_v21(value);
    if (!record) continue;  // left as it is
    NativeUndoRecord mapped;
    mapped.out_count_before = renumber_count(record->out_count_before);
    mapped.key_images = record->key_images;
    for (std::uint64_t gidx : record->created) {
      // A gidx that was dropped as a duplicate or was already empty has no new number, so it
      // leaves the undo lists.
      if (auto to = renumber(gidx)) mapped.created.push_back(*to);
    }
    for (const SpentDelta& delta : record->spent_deltas) {
      if (auto to = renumber(delta.gidx)) mapped.spent_deltas.push_back({*to, delta.prev_spent});
    }
    if (mapped == *record) continue;
    batch.put(std::move(key), encode_undo_v21(mapped));
    ++report.undo_records_rewritten;
  }
  // Outputs, count and undo records change in one batch, because undo records in one numbering
  // would point at the wrong outputs in the other.
  if (auto written = db_.write_batch(batch); !written) return std::unexpected(written.error());
  return report;
}

}  // namespace tarvel::chainstate
