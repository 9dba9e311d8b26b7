/*
 * Walks the canonical heights from start to end and stages the move of each height's block and
 * undo record into one store batch, which is written once enough heights are pending. Migration
 * holds that batch and the count of its heights; both stage calls for a height must come before
 * height_staged, whose result asks for a commit. A last commit after the loop writes the
 * remainder, and then the new key ranges can be compacted. Counts go into the caller's stats when
 * a record is staged, so after an error they can exceed what was written.
 */
#include "tarvel/node/ops/migrate_v14.h"

#include <limits>

#include "common/bytes.h"
#include "tarvel/state/chain/chain.h"
#include "tarvel/state/dbkeys/keys.h"

namespace tarvel::ops {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kDefaultBatchSize = 2000;
constexpr common::Duration kDefaultProgressFlush = 5s;
constexpr std::int64_t kMaxHeight = std::numeric_limits<std::int64_t>::max();

common::Bytes progress_value(std::int64_t next_height) {
  common::Bytes value(8);
  common::store_be64(value.data(), static_cast<std::uint64_t>(next_height));
  return value;
}

// Stays at the largest height, where adding one would be signed overflow.
std::int64_t next_after(std::int64_t height) { return height == kMaxHeight ? height : height + 1; }

// One kind of record on its way from the hash-keyed family to the height-keyed one.
struct RecordMove {
  common::Bytes (*old_key)(const hash::Hash&);
  common::Bytes (*new_key)(std::int64_t, const hash::Hash&);
  std::string_view read_error;  // context of a failed read
  // Pointers to members let one constant name the counters its kind of record adds to, so stage
  // serves blocks and undo records alike.
  std::uint64_t MigrateV14Stats::*migrated;
  std::uint64_t MigrateV14Stats::*missing;
};

constexpr RecordMove kBlocks{dbkeys::legacy_block, dbkeys::raw_block, "read raw block", &MigrateV14Stats::migrated_raw,
                             &MigrateV14Stats::missing_raw};
constexpr RecordMove kUndo{dbkeys::legacy_undo, dbkeys::undo, "read undo", &MigrateV14Stats::migrated_undo,
                           &MigrateV14Stats::missing_undo};

// The pending batch and how many heights it holds.
class Migration {
 public:
  // The flush interval is measured from construction, so the first note falls due one full
  // interval into the run.
  Migration(store::DB& db, const MigrateV14Options& options, MigrateV14Stats& stats, const common::Clock& clock)
      : db_(db), options_(options), stats_(stats), clock_(clock), noted_(clock.steady_now()) {}

  // Stages the move of one record of `height`; only a read failure is an error.
  common::Status stage(const RecordMove& move, std::int64_t height, const hash::Hash& hash) {
    const common::Bytes old_key = move.old_key(hash);
    auto value = db_.get(old_key);
    if (!value) return common::wrapf(value.error(), "{} height={}", move.read_error, height);
    // Stages neither a put nor a delete, so an empty old record keeps its key. A second walk over
    // heights already moved ends here too, and counts them as missing.
    if (!*value || (*value)->empty()) {
      ++(stats_.*move.missing);
      return {};
    }
    batch_.put(move.new_key(height, hash), std::move(**value));
    batch_.del(old_key);
    ++(stats_.*move.migrated);
    return {};
  }

  // Counts a staged height, notes the progress when it is due, and reports whether the batch is full.
  bool height_staged(std::int64_t height, std::int64_t batch_size) {
    // A height whose records were both missing counts as well, so a stretch with nothing to move
    // still fills batches and, when resuming, saves progress.
    ++pending_;
    if (options_.resume) {
      const common::Duration flush = options_.progress_flush > 0s ? options_.progress_flush : kDefaultProgressFlush;
      if (clock_.steady_now() - noted_ >= flush) {
        // The note goes into the pending batch and not straight to the store, so it lands together
        // with the heights it covers or not at all. commit later puts the same key again, with a
        // value at least as high.
        batch_.put(common::as_bytes(kMigrateV14ProgressKey), progress_value(next_after(height)));
        noted_ = clock_.steady_now();
      }
    }
    return pending_ >= batch_size;
  }

  std::int64_t pending() const { return pending_; }

  // Writes the pending heights, with the progress `next_height` when resuming, in one batch.
  common::Status commit(std::int64_t next_height) {
    if (options_.resume) batch_.put(common::as_bytes(kMigrateV14ProgressKey), progress_value(next_height));
    auto written = db_.write_batch(batch_);
    // Cleared after a failed write too. The caller then ends the run, and the dropped heights
    // still have their old keys for the next one.
    batch_ = store::Batch();
    pending_ = 0;
    return written;
  }

 private:
  store::DB& db_;
  const MigrateV14Options& options_;
  MigrateV14Stats& stats_;
  const common::Clock& clock_;
  store::Batch batch_;
  std::int64_t pending_ = 0;
  common::Clock::SteadyTime noted_;
};

// Reports the walk through options.on_progress, at most once per kMigrateV14ProgressInterval.
class ProgressReport {
 public:
  ProgressReport(const MigrateV14Options& options, const common::Clock& clock)
      : options_(options), clock_(clock), last_(clock.steady_now()) {}

  void walked(std::int64_t height, std::int64_t end) {
    if (!options_.on_progress) return;
    const common::Clock::SteadyTime now = clock_.steady_now();
    // A height inside the interval leaves last_ alone, so time runs from the last report made; the
    // final height can pass without a report.
    if (now - last_ < kMigrateV14ProgressInterval) return;
    last_ = now;
    options_.on_progress(height, end);
  }

 private:
  const MigrateV14Options& options_;
  const common::Clock& clock_;
  common::Clock::SteadyTime last_;
};

// The chain's reader seen as the migration's canonical chain.
class ChainEntries final : public CanonicalChain {
 public:
  explicit ChainEntries(const chain::ChainReader& reader) : reader_(reader) {}
  common::Result<std::int64_t> tip_height() const override { return reader_.tip_height(); }
  common::Result<std::optional<hash::Hash>> canon_hash(std::int64_t height) const override {
    return reader_.canon_hash(height);
  }

 private:
  const chain::ChainReader& reader_;
};

// For end 9 each range runs from height 0 to height 10 with a zero hash, which sorts after every
// key of height 9.
void compact_moved_ranges(store::DB& db, std::int64_t end) {
  const hash::Hash zero{};
  const std::int64_t after = next_after(end);
  // A back end without compaction does nothing; a failure costs only disk space.
  (void)db.compact_range(dbkeys::raw_block(0, zero), dbkeys::raw_block(after, zero));
  (void)db.compact_range(dbkeys::undo(0, zero), dbkeys::undo(after, zero));
}

}  // namespace

std::optional<std::int64_t> read_progress(const store::DB& db) {
  auto value = db.get(common::as_bytes(kMigrateV14ProgressKey));
  // A failed read, an absent key and a wrong length all give nullopt, which migrate_v14_schema
  // turns into a start at height 0.
  if (!value || !*value || (*value)->size() != 8) return std::nullopt;
  const std::uint64_t next = common::load_be64((*value)->data());
  // A larger value would turn negative in the cast below and start the walk under height 0.
  if (next > static_cast<std::uint64_t>(kMaxHeight)) return std::nullopt;
  return static_cast<std::int64_t>(next);
}

common::Status migrate_v14_schema(store::DB& db, const CanonicalChain& chain, const MigrateV14Options& options,
                                  MigrateV14Stats& stats, const common::Clock& clock) {
  // Cleared before the first step that can fail, so an error does not leave the counts of an
  // earlier run.
  stats = {};
  const std::int64_t batch_size = options.batch_size > 0 ? options.batch_size : kDefaultBatchSize;
  auto tip = chain.tip_height();
  if (!tip) return common::wrapf(tip.error(), "tip height");

  const std::int64_t start = options.resume ? read_progress(db).value_or(0) : 0;
  stats.start_height = start;
  // Progress 10 with tip 9 returns here. The loop below ends only on height == end, so it must not
  // begin past it.
  if (*tip < start) {
    stats.end_height = *tip;
    return {};
  }
  std::int64_t end = *tip;
  // Compares distances because start + limit could overflow for a huge limit. Start 4, limit 3 and
  // tip 9 give 2 < 5, so end is 6.
  if (options.limit > 0 && options.limit - 1 < *tip - start) end = start + options.limit - 1;
  stats.end_height = end;

  Migration migration(db, options, stats, clock);
  ProgressReport report(options, clock);
  // The exit test stands at the bottom, so height is not incremented past end even when end is the
  // largest value.
  for (std::int64_t height = start;; ++height) {
    auto hash = chain.canon_hash(height);
    if (!hash) return common::wrapf(hash.error(), "canonhash height={}", height);
    if (!*hash) {
      // A gap does not count towards the batch; the next commit's progress steps over it. In
      // strict mode the return drops the pending batch, and the next run stages those heights
      // again.
      ++stats.skipped_missing_index;
      if (options.strict_canonical) {
        return common::fail("missing canonical mapping at height={} (run 'tarvel reindex' first)", height);
      }
    } else {
      if (auto staged = migration.stage(kBlocks, height, **hash); !staged) return staged;
      if (auto staged = migration.stage(kUndo, height, **hash); !staged) return staged;
      if (migration.height_staged(height, batch_size)) {
        if (auto ok = migration.commit(next_after(height)); !ok) {
          return common::wrapf(ok.error(), "batch commit at height={}", height);
        }
      }
    }
    report.walked(height, end);
    if (height == end) break;
  }

  // Nothing is pending when the last height filled a batch or when only gaps followed the last
  // commit; the progress must still step past such gaps.
  if (migration.pending() > 0) {
    if (auto ok = migration.commit(next_after(end)); !ok) return common::wrapf(ok.error(), "final batch commit");
  } else if (options.resume) {
    (void)migration.commit(next_after(end));  // a lost progress note only makes the next run re-walk
  }
  if (options.compact) compact_moved_ranges(db, end);
  return {};
}

common::Status migrate_v14_schema(store::DB& db, const chain::Chain& chain, const MigrateV14Options& options,
                                  MigrateV14Stats& stats, const common::Clock& clock) {
  // ChainEntries keeps only a reference to the reader, so the view has to live until the migration
  // returns.
  const auto view = chain.read();
  return migrate_v14_schema(db, ChainEntries(*view), options, stats, clock);
}

}  // namespace tarvel::ops
