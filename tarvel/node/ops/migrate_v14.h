#pragma once
// Moves the stored blocks and undo records of an older store from the keys that carry only the block
// hash ("b2:blk:" + hash, "b2:undo:" + hash) to the height-ordered keys the chain reads now
// ("b2:rb:" / "b2:ud:" + height + hash), height by height along the canonical chain. Values move
// byte for byte. The ops command runs it on a store that no node holds open (the writer lock keeps
// a running node out).
//
// Atomic and resumable: each batch moves whole heights, deletes their old keys and, when resuming,
// advances the saved progress ("b2:meta:migrate_v14_progress", the next height as 8 bytes
// big-endian) in one write, so a run stopped at any point resumes at the first height not yet moved.
// Memory is bounded by the batch: at most batch_size heights of values are held before a write.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "common/clock.h"
#include "common/duration.h"
#include "common/error.h"
#include "tarvel/protocol/hash/hash.h"
#include "tarvel/state/store/db.h"

namespace tarvel::chain {
class Chain;
}

namespace tarvel::ops {

inline constexpr std::string_view kMigrateV14ProgressKey = "b2:meta:migrate_v14_progress";
// The least time between two progress reports of a run.
inline constexpr common::Duration kMigrateV14ProgressInterval = std::chrono::seconds(2);

// What the migration reads of the chain: the node's chain through the overload below, or a
// stand-in.
class CanonicalChain {
 public:
  virtual ~CanonicalChain() = default;
  // The head's height; 0 for a chain without a head.
  virtual common::Result<std::int64_t> tip_height() const = 0;
  // The canonical block hash at `height`, or nullopt when the height has none.
  virtual common::Result<std::optional<hash::Hash>> canon_hash(std::int64_t height) const = 0;
};

struct MigrateV14Options {
  std::int64_t limit = 0;       // most heights to walk in this run; 0 or less: no limit
  std::int64_t batch_size = 0;  // heights per atomic batch; 0 or less: 2,000
  bool resume = false;          // start from the saved progress and keep saving it
  bool compact = false;         // ask the store to compact the new key ranges at the end
  // How often the progress is also noted inside the pending batch; 0 or less: 5 s. Every batch
  // write saves the progress of its own heights anyway, so the note never runs ahead of them.
  common::Duration progress_flush{0};
  // A height without a canonical hash ends the run with an error (the ops command sets it);
  // unset, such heights are counted and skipped.
  bool strict_canonical = false;
  // Told the height just walked and the run's last height, at most once per
  // kMigrateV14ProgressInterval of the clock, so a long run on a large store is not silent.
  std::function<void(std::int64_t height, std::int64_t end)> on_progress{};
};

struct MigrateV14Stats {
  std::int64_t start_height = 0;
  std::int64_t end_height = 0;
  std::uint64_t migrated_raw = 0;
  std::uint64_t migrated_undo = 0;
  std::uint64_t skipped_missing_index = 0;  // heights without a canonical hash
  std::uint64_t missing_raw = 0;            // canonical heights whose old block was absent or empty
  std::uint64_t missing_undo = 0;           // the same for undo records
};

// Migrates heights start..end: start is the saved progress with `resume` (else 0), end the tip, or
// start + limit - 1 when lower. A tip below the start returns at once with every count 0. `stats`
// holds the counts reached, also when an error ends the run; batches written before it stay written.
// Errors: "tip height: %w", "canonhash height=%d: %w", "missing canonical mapping at height=%d (run
// 'tarvel reindex' first)", "read raw block height=%d: %w", "read undo height=%d: %w", "batch commit
// at height=%d: %w", "final batch commit: %w". REQUIRES: nothing else writes to `db` meanwhile.
common::Status migrate_v14_schema(store::DB& db, const CanonicalChain& chain, const MigrateV14Options& options,
                                  MigrateV14Stats& stats, const common::Clock& clock = common::real_clock());

// The same over the node's chain: its tip and canonical entries, read with the chain lock held
// shared for the run (the store has no node, so nothing waits for it). REQUIRES: `db` is the
// chain's store.
common::Status migrate_v14_schema(store::DB& db, const chain::Chain& chain, const MigrateV14Options& options,
                                  MigrateV14Stats& stats, const common::Clock& clock = common::real_clock());

// The saved progress: present only when it reads, holds exactly 8 bytes and is below 2^63.
std::optional<std::int64_t> read_progress(const store::DB& db);

}  // namespace tarvel::ops
