#include "tarvel/wallet/sync/sync.h"

#include <algorithm>
#include <map>
#include <optional>

#include "tarvel/wallet/scanner/scanner.h"
#include "tarvel/wallet/send/journal.h"
#include "tarvel/wallet/sync/spent_outputs.h"

namespace tarvel::wallet {
namespace {

// The first gidx below `bound` whose output was created at `height` or later, by bisection over a
// source whose heights grow with the gidx. A missing output counts as late, so that a hole never
// moves the answer past an output it should rescan.
common::Result<std::uint64_t> first_gidx_at_height(OutputSource& source, std::uint64_t height, std::uint64_t bound) {
  std::uint64_t low = 0, high = bound;
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    auto record = source.get_output_record(middle);
    if (!record) return std::unexpected(record.error());
    if (!*record || (*record)->height >= height) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return low;
}

// The first height of the window a reorganisation may have changed under the wallet: the last
// kSyncReorgDepth blocks below the checkpoint's height.
std::uint64_t reorg_window_floor(const SyncCheckpoint& checkpoint) {
  return checkpoint.height > kSyncReorgDepth ? checkpoint.height - kSyncReorgDepth : 0;
}

// How the source holds an owned row's output now: as the wallet stored it, another output at its
// gidx (another txid or vout), or none.
enum class Holding { same, other, none };
common::Result<Holding> holding_of(OutputSource& source, const OwnedOutput& row) {
  auto now = source.get_output_record(row.gidx);
  if (!now) return std::unexpected(now.error());
  if (!*now) return Holding::none;
  return (*now)->txid == row.txid && (*now)->vout == row.vout ? Holding::same : Holding::other;
}

// Where the scan starts again after a take-back that followed the chain below the window: just
// above the row that stopped it (count its gidx + 1, at its height, the row itself as the anchor
// when the source holds it as the wallet does), or from the first output when no row stopped it.
struct Resume {
  std::uint64_t count = 0;
  std::uint64_t height = 0;
  std::optional<ScanAnchor> anchor;
};

// What left the chain after a change under the wallet (the gidxs to drop), and, when rows below the
// window left, where the scan starts again.
struct Dropped {
  std::vector<std::uint64_t> gidxs;
  std::optional<Resume> resume;
};

// Below the window the chain may now spend the wallet's outputs at any height from `height` on: the
// height up to which the journal's spends count as settled (settled_spends_height) comes down to it,
// so that whoever settles them looks again from there.
common::Status settle_spends_no_higher_than(SQLiteStore& store, std::uint64_t height) {
  auto settled = store.settled_spends_height();
  if (!settled) return std::unexpected(settled.error());
  return *settled > height ? store.set_settled_spends_height(height) : common::Status{};
}

// Finds what left the chain after a change under the wallet (the anchor reads back different, or
// the source holds fewer outputs than the wallet scanned), reading only. In the window (rows created
// from `from_height` on): the owned rows the source no longer holds at their gidx (absent, or
// another txid or vout). Below it the walk follows the chain down over the owned rows, newest first,
// however deep the change went: a row within the source's `count` that reads back different is
// dropped, a row beyond it is passed over unread, and the first row within it that reads back the
// same or not at all stops the walk. When the walk dropped a row, the rows it passed over above it
// go too, and the scan resumes just above the stopping row; when it dropped none, nothing below the
// window changes (a node still catching up is no change).
common::Result<Dropped> what_left_the_chain(OutputSource& source, SQLiteStore& store, std::uint64_t from_height,
                                            std::uint64_t count) {
  auto rows = store.list_recent_outputs(0);  // height, then gidx, descending
  if (!rows) return std::unexpected(rows.error());
  Dropped dropped;
  std::vector<std::uint64_t> passed_over;  // below the window, beyond the count, since the last row dropped
  const OwnedOutput* stop = nullptr;       // the row that stopped the walk
  bool stop_held = false;                  // whether the source holds it as the wallet does
  bool dropped_below = false;
  for (const OwnedOutput& row : *rows) {
    if (row.height < from_height && row.gidx >= count) {
      passed_over.push_back(row.gidx);
      continue;
    }
    auto held = holding_of(source, row);
    if (!held) return std::unexpected(held.error());
    if (row.height >= from_height) {
      if (*held != Holding::same) dropped.gidxs.push_back(row.gidx);
      continue;
    }
    if (*held != Holding::other) {
      stop = &row;
      stop_held = *held == Holding::same;
      break;
    }
    dropped.gidxs.insert(dropped.gidxs.end(), passed_over.begin(), passed_over.end());
    passed_over.clear();
    dropped.gidxs.push_back(row.gidx);
    dropped_below = true;
  }
  if (dropped_below) {
    Resume& resume = dropped.resume.emplace();
    if (stop != nullptr) {
      resume = {stop->gidx + 1, stop->height, std::nullopt};
      if (stop_held) resume.anchor = ScanAnchor{stop->gidx, stop->txid};
    }
  }
  return dropped;
}

// After a change of the chain under the wallet: drops what left the chain (what_left_the_chain),
// moves the checkpoint to where the scan starts again, and takes back the spends recorded from the
// checkpoint's new height on that the chain no longer holds (spent_outputs.h). The checkpoint goes,
// when the walk went below the window, just above the row that stopped it; otherwise, after a
// switch, to the first output of the window; either way no higher than the first dropped row. A
// "confirmed" journal entry that spent a dropped row is open again, and a walk below the window
// lowers the settled spends height to the stopping row's. The deletion, the reopening, that height
// and the checkpoint with its anchor are one write, after every read of the source, so that a pass
// stopped after it (before the take-back, or during the rescan) starts the next one from there and
// takes back from that height again. In front of a source that holds fewer outputs than the wallet
// scanned and dropped nothing below the window, this pass scans from gidx 0 and the saved checkpoint
// stays, so that the window stays where the wallet last saw the chain. The rows hold nothing the
// scan does not derive again from the wallet's keys.
common::Status rewind_after_change(OutputSource& source, SQLiteStore& store, SyncCheckpoint& checkpoint,
                                   std::uint64_t count) {
  const std::uint64_t from_height = reorg_window_floor(checkpoint);
  auto dropped = what_left_the_chain(source, store, from_height, count);
  if (!dropped) return std::unexpected(dropped.error());
  const bool keeps_checkpoint = !dropped->resume && checkpoint.cumulative_output_count > count;
  std::uint64_t restart = 0;
  std::optional<ScanAnchor> anchor;  // the output just below `restart`, when known without a read
  if (dropped->resume) {
    restart = dropped->resume->count;
    anchor = dropped->resume->anchor;
    checkpoint.height = dropped->resume->height;
  } else if (!keeps_checkpoint) {
    auto first = first_gidx_at_height(source, from_height, checkpoint.cumulative_output_count);
    if (!first) return std::unexpected(first.error());
    restart = *first;
    checkpoint.height = from_height;
  }
  for (std::uint64_t gidx : dropped->gidxs) {
    if (gidx < restart) {
      restart = gidx;
      anchor.reset();
    }
  }
  if (!anchor) {
    anchor.emplace();
    if (restart > 0) {
      auto before = source.get_output_record(restart - 1);
      if (!before) return std::unexpected(before.error());
      if (*before) anchor = ScanAnchor{(*before)->gidx, (*before)->txid};
    }
  }
  const std::uint64_t take_back_from = keeps_checkpoint ? from_height : checkpoint.height;

  auto written = store.atomically([&]() -> common::Status {
    if (auto reopened = reopen_sends_spending(store, dropped->gidxs); !reopened) {
      return std::unexpected(reopened.error());
    }
    if (auto deleted = store.delete_outputs(dropped->gidxs); !deleted) return deleted;
    if (dropped->resume) {
      if (auto settled = settle_spends_no_higher_than(store, dropped->resume->height); !settled) return settled;
    }
    if (keeps_checkpoint) return {};
    checkpoint.cumulative_output_count = restart;
    return store.set_checkpoint(checkpoint, *anchor);
  });
  if (!written) return std::unexpected(written.error());
  if (keeps_checkpoint) checkpoint.cumulative_output_count = 0;
  if (auto taken_back = take_back_spends_off_chain(source, store, take_back_from); !taken_back) {
    return std::unexpected(taken_back.error());
  }
  return {};
}

// Stores a batch's finds. An output found again after its row was deleted (a reorganisation, a
// rescan) that a journal entry holding its inputs tracks is frozen again, as its send may still be
// mined: in the same write as the finds, so that no other process ever sees it free.
common::Status store_finds(SQLiteStore& store, const std::vector<OwnedOutput>& finds) {
  std::vector<std::uint64_t> gidxs;
  for (const OwnedOutput& find : finds) gidxs.push_back(find.gidx);
  return store.atomically([&]() -> common::Status {
    auto fresh = store.absent_gidxs(gidxs);
    if (!fresh) return std::unexpected(fresh.error());
    if (auto stored = store.put_discovered(finds); !stored) return stored;
    return hold_outputs_of_open_sends(store, *fresh);
  });
}

// Whether the last output the previous pass scanned still reads back the same.
common::Result<bool> anchor_still_holds(OutputSource& source, SQLiteStore& store, const SyncCheckpoint& checkpoint) {
  auto anchor = store.get_scan_anchor();
  if (!anchor) return std::unexpected(anchor.error());
  if (!*anchor || (*anchor)->gidx >= checkpoint.cumulative_output_count) return true;
  auto record = source.get_output_record((*anchor)->gidx);
  if (!record) return std::unexpected(record.error());
  return *record && (*record)->txid == (*anchor)->txid;
}

// The outputs of one transaction within a batch, in batch order but for the record being scanned,
// which is parked at the end: the first size - 1 entries are then exactly its siblings, handed to
// the scan without copying them once per record. Moving on to the next member swaps it with the
// parked one, which keeps the order.
class BatchTransaction {
 public:
  void add(const OutputRecord& r) {
    vouts_.push_back(r.vout);
    outputs_.push_back(r.output);
  }
  std::size_t size() const { return vouts_.size(); }
  // Parks the next member, in batch order, at the end. REQUIRES: called once per member.
  void park_next() {
    const std::size_t last = size() - 1;
    if (parked_ == 0) {
      std::rotate(vouts_.begin(), vouts_.begin() + 1, vouts_.end());
      std::rotate(outputs_.begin(), outputs_.begin() + 1, outputs_.end());
    } else {
      std::swap(vouts_[parked_ - 1], vouts_[last]);
      std::swap(outputs_[parked_ - 1], outputs_[last]);
    }
    ++parked_;
  }
  // The parked member's siblings.
  std::span<const std::uint32_t> sibling_vouts() const { return std::span(vouts_).first(size() - 1); }
  std::span<const muroknative::TxOutMurokNative> siblings() const { return std::span(outputs_).first(size() - 1); }

 private:
  std::vector<std::uint32_t> vouts_;
  std::vector<muroknative::TxOutMurokNative> outputs_;
  std::size_t parked_ = 0;
};

// The other records of r's transaction in the batch (a different gidx), in batch order: the slow
// way, for a batch that repeats a gidx (which BatchTransaction would count as a sibling).
void batch_siblings(const OutputRecord& r, const std::vector<OutputRecord>& batch, std::vector<std::uint32_t>& vouts,
                    std::vector<muroknative::TxOutMurokNative>& outputs) {
  vouts.clear();
  outputs.clear();
  for (const OutputRecord& other : batch) {
    if (other.gidx != r.gidx && other.txid == r.txid) {
      vouts.push_back(other.vout);
      outputs.push_back(other.output);
    }
  }
}

// Siblings of a record alone in its batch: its two neighbours by gidx when they belong to its
// transaction (from the batch when there, otherwise fetched; a failed fetch gives no sibling).
void neighbour_siblings(const OutputRecord& r, const std::map<std::uint64_t, const OutputRecord*>& by_gidx,
                        OutputSource& source, std::vector<std::uint32_t>& vouts,
                        std::vector<muroknative::TxOutMurokNative>& outputs) {
  vouts.clear();
  outputs.clear();
  for (std::uint64_t gidx : {r.gidx - 1, r.gidx + 1}) {
    if (gidx == r.gidx - 1 && r.gidx == 0) continue;
    std::optional<OutputRecord> fetched;
    const OutputRecord* neighbour = nullptr;
    if (auto found = by_gidx.find(gidx); found != by_gidx.end()) {
      neighbour = found->second;
    } else if (auto record = source.get_output_record(gidx); record && *record) {
      fetched = std::move(**record);
      neighbour = &*fetched;
    }
    if (neighbour != nullptr && neighbour->gidx != r.gidx && neighbour->txid == r.txid) {
      vouts.push_back(neighbour->vout);
      outputs.push_back(neighbour->output);
    }
  }
}

class WalletOutputScan final : public OutputScan {
 public:
  WalletOutputScan(common::ByteSpan key, SQLiteStore& store) {
    scanner_.mlkem_private_key.assign(key.begin(), key.end());
    scanner_.sent_txs = &store;
  }
  common::Result<std::vector<OwnedOutput>> scan(const OutputRecord& record, std::span<const std::uint32_t> sibling_vouts,
                                                std::span<const muroknative::TxOutMurokNative> siblings) override {
    return scanner_.scan_murok_native_output_with_context(record.output, record.gidx, record.vout, sibling_vouts,
                                                          record.txid, siblings);
  }

 private:
  Scanner scanner_;
};

}  // namespace

OutputScanFactory wallet_output_scan() {
  return [](common::ByteSpan key, SQLiteStore& store) -> std::unique_ptr<OutputScan> {
    return std::make_unique<WalletOutputScan>(key, store);
  };
}

SyncOutcome sync_ring_wallet_from_chain(chain::Chain* chain, const std::filesystem::path& wallet_dir,
                                        std::uint64_t limit) {
  ChainOutputSource source(chain);
  return sync_ring_wallet_from_source(&source, wallet_dir, {.limit = limit});
}

SyncOutcome sync_ring_wallet_from_rpc(const rpcclient::Client* client, const std::filesystem::path& wallet_dir,
                                      const SyncRequest& request) {
  RpcOutputSource source(client);
  return sync_ring_wallet_from_source(&source, wallet_dir, request);
}

SyncOutcome sync_ring_wallet_from_source(OutputSource* source, const std::filesystem::path& wallet_dir,
                                         const SyncRequest& request, const OutputScanFactory& make_scan) {
  if (source == nullptr) return {0, common::fail("nil output source")};
  auto opened = open_ring_sqlite(wallet_dir, request.wallet);
  if (!opened) return {0, std::unexpected(opened.error())};
  SQLiteStore& store = *opened->store;
  auto key = wallet_mlkem_private_key(opened->config);
  if (!key) return {0, std::unexpected(key.error())};
  const std::uint64_t batch = request.batch == 0 ? kDefaultSyncBatch : request.batch;

  auto checkpoint = store.get_checkpoint();
  if (!checkpoint) return {0, std::unexpected(checkpoint.error())};
  auto total = source->get_out_count();
  if (!total) return {0, std::unexpected(total.error())};
  // The chain changed under the wallet when the source holds fewer outputs than the wallet scanned
  // (another branch, or a node catching up) or the last output scanned reads back different.
  bool changed = checkpoint->cumulative_output_count > *total;
  if (!changed) {
    auto holds = anchor_still_holds(*source, store, *checkpoint);
    if (!holds) return {0, std::unexpected(holds.error())};
    changed = !*holds;
  }
  if (changed) {
    if (auto rewound = rewind_after_change(*source, store, *checkpoint, *total); !rewound) return {0, rewound};
  } else if (auto taken_back = take_back_spends_off_chain(*source, store, checkpoint->height); !taken_back) {
    // The spends recorded since the last pass (the journal's among them) that the chain does not
    // hold: a switch below the last scanned output leaves the anchor as it was.
    return {0, std::unexpected(taken_back.error())};
  }

  std::uint64_t cursor = checkpoint->cumulative_output_count;
  std::uint64_t remaining = *total - cursor;
  if (request.limit != 0 && request.limit <= remaining) remaining = request.limit;
  if (remaining == 0 && request.progress) request.progress(cursor, cursor, *total, 0, 0);

  const std::unique_ptr<OutputScan> scan = make_scan(*key, store);
  std::uint64_t total_outs = *total, processed = 0;
  std::int64_t discovered = 0;
  std::vector<std::uint32_t> other_vouts;  // siblings not taken from a BatchTransaction
  std::vector<muroknative::TxOutMurokNative> other_outputs;
  while (remaining > 0) {
    auto range = source->get_outputs_range(cursor, std::min(remaining, batch));
    if (!range) return {discovered, std::unexpected(range.error())};
    if (range->total > 0) total_outs = range->total;
    const std::vector<OutputRecord>& records = range->records;
    if (records.empty()) break;
    std::map<std::uint64_t, const OutputRecord*> by_gidx;
    std::map<muroknative::Hash32, BatchTransaction> transactions;
    bool distinct_gidxs = true;
    for (const OutputRecord& r : records) {
      distinct_gidxs = by_gidx.emplace(r.gidx, &r).second && distinct_gidxs;
      transactions[r.txid].add(r);
    }

    std::vector<OwnedOutput> finds;
    for (const OutputRecord& r : records) {
      BatchTransaction& transaction = transactions.at(r.txid);
      transaction.park_next();
      std::span<const std::uint32_t> sibling_vouts = transaction.sibling_vouts();
      std::span<const muroknative::TxOutMurokNative> sibling_outputs = transaction.siblings();
      if (!distinct_gidxs) {
        batch_siblings(r, records, other_vouts, other_outputs);
        sibling_vouts = other_vouts;
        sibling_outputs = other_outputs;
      }
      if (sibling_vouts.empty()) {
        neighbour_siblings(r, by_gidx, *source, other_vouts, other_outputs);
        sibling_vouts = other_vouts;
        sibling_outputs = other_outputs;
      }
      auto owned = scan->scan(r, sibling_vouts, sibling_outputs);
      if (!owned) return {discovered, std::unexpected(owned.error())};
      for (OwnedOutput& output : *owned) {
        output.height = r.height;
        if (output.vout == 0 && r.vout != 0) output.vout = r.vout;
        finds.push_back(std::move(output));
        ++discovered;
      }
      cursor = r.gidx + 1;
      checkpoint->height = r.height;
    }
    if (!finds.empty()) {
      if (auto stored = store_finds(store, finds); !stored) return {discovered, stored};
    }
    checkpoint->cumulative_output_count = cursor;
    const ScanAnchor anchor{records.back().gidx, records.back().txid};
    if (auto saved = store.set_checkpoint(*checkpoint, anchor); !saved) return {discovered, saved};
    processed += records.size();
    if (request.progress) {
      request.progress(cursor - processed, cursor, total_outs, processed, std::uint64_t(discovered));
    }
    remaining = records.size() >= remaining ? 0 : remaining - records.size();
  }
  // Also when nothing new was scanned: rows stored before their key images were known, or spent by
  // another copy of the wallet, are settled on every pass.
  if (auto spent = mark_outputs_spent_on_chain(*source, store); !spent) {
    return {discovered, std::unexpected(spent.error())};
  }
  return {discovered, {}};
}

}  // namespace tarvel::wallet
