#pragma once
// OutSet: every Murok-native output of the canonical chain, numbered by a global index (gidx) in
// creation order, with its metadata and a commitment-hash index through which ring members are
// recognised by a point read.
//
// Families (dbkeys.h): "b2:out:" + gidx → encoded output, "b2:outmeta:" + gidx → OutMeta,
// "b2:outcount" → the next free gidx (u64 big-endian, absent = 0), "b2:outc:" + hash → gidx of an
// output known under that hash, "b2:outc:index-built" → 0x01 once every stored output is indexed.
//
// The index keeps the earliest output known under a hash: an entry is never replaced by a later
// output carrying the same hash, and taking an output back removes only the entries that name it.
// So an entry lives exactly as long as some output it can name, and once the index is built a
// miss is a definite answer.
//
// Threading: no lock of its own. Writers (block connect and disconnect, the repair) are serialised
// by their callers; reads may run beside them and see the store before or after a batch.
// has_commitment_hash may write one index entry from a read path (before the index is built).

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"
#include "tarvel/state/chainstate/records.h"
#include "tarvel/state/store/db.h"

namespace tarvel::chainstate {

struct StoredOutput {
  TxOutMurokNative out;
  OutMeta meta;
  bool operator==(const StoredOutput&) const = default;
};

struct OutSetDedupRepairReport {
  std::string marker = "TARVEL_CR5T7_CANONICAL_OUTSET_DEDUP_REPAIR=1";
  std::uint64_t before_out_count = 0;
  std::uint64_t live_outputs_before = 0;
  std::uint64_t after_out_count = 0;
  std::uint64_t duplicates_removed = 0;
  std::uint64_t undo_records_rewritten = 0;
  bool operator==(const OutSetDedupRepairReport&) const = default;
};

class OutSet {
 public:
  // `db` must outlive the set.
  explicit OutSet(store::DB& db) : db_(db) {}

  // The next free gidx. Errors: "bad outcount encoding" (a value that is not 8 bytes), store errors.
  common::Result<std::uint64_t> out_count() const;

  // Stages the output and its metadata under `gidx`, and an index entry for each of its commitment
  // hashes that neither the store nor `batch` already maps (an entry the batch deletes counts as
  // absent). Store errors are returned.
  common::Status put_output(store::Batch& batch, std::uint64_t gidx, const TxOutMurokNative& out,
                            const OutMeta& meta) const;

  // The output under `gidx`, or nullopt when there is none. Errors: decode_native_output's,
  // "missing outmeta", "bad outmeta size", store errors.
  common::Result<std::optional<StoredOutput>> get_output(std::uint64_t gidx) const;

  // Stages the stored metadata of `gidx` with its spent flag replaced, and returns the flag it had;
  // nullopt (nothing staged) when the output has no metadata. Reads the store, not the batch.
  common::Result<std::optional<bool>> mark_spent(store::Batch& batch, std::uint64_t gidx, bool spent) const;

  // Stages the removal of the outputs `gidxs` (all of them taken back together): their records,
  // metadata, and the index entries that name one of them. Store and decode errors are returned.
  common::Status remove_outputs(store::Batch& batch, std::span<const std::uint64_t> gidxs) const;

  // Indexes every stored output once per store, then sets the built marker; a no-op once built.
  // Outputs whose key or value does not read are skipped. Store errors are returned.
  common::Status ensure_commitment_index();

  // Whether some stored output carries `commitment_hash`. Answered by the index alone once it is
  // built. Before that a miss scans the outputs in gidx order, and a hit found so is written to
  // the index so that the next look-up is a point read.
  common::Result<bool> has_commitment_hash(const Hash32& commitment_hash);

  // Renumbers the set so that no output occurs twice (same creating txid, vout and commitment)
  // and no gidx below the count is empty, for an operator tool run with the node stopped. Writes
  // nothing when there is nothing to repair; otherwise one batch: the output families rewritten
  // (the index is dropped and rebuilt by the next ensure_commitment_index), the count, and every
  // undo record that decodes mapped into the new numbering, its output count before included.
  common::Result<OutSetDedupRepairReport> repair_duplicate_canonical_outputs();

 private:
  // Stages an index entry for each commitment hash of `out` that is not mapped yet.
  common::Status stage_index_entries(store::Batch& batch, std::uint64_t gidx, const TxOutMurokNative& out) const;

  store::DB& db_;
};

}  // namespace tarvel::chainstate
