#pragma once
// The node's prune watchdog: checks the free space of the store's volume at once and then every
// period, and when it runs low deletes the raw blocks and undo records below the most recent ones,
// at most once per minimum interval. Pruning only frees disk space; it changes no consensus state.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/duration.h"
#include "common/error.h"
#include "common/log.h"

namespace tarvel::ops {

struct PruneWatchdogSettings {
  std::string store_path;        // the volume whose free space is watched
  std::int64_t keep = 0;         // most recent blocks kept (<= 0: the chain's default)
  std::int64_t min_free_gb = 0;  // prune below this many GiB free (taken as unsigned)
  common::Duration check_every{};   // REQUIRES: > 0
  common::Duration min_interval{};  // between prunes that removed something
};

// Free bytes of the volume holding a path.
using DiskFreeProbe = std::function<common::Result<std::uint64_t>(std::string_view path)>;
// Prunes, keeping `keep` blocks, under the chain's writer lock; the cut-off height (0: nothing).
using ChainPruner = std::function<common::Result<std::int64_t>(std::int64_t keep)>;

// Threading: check() runs on the watchdog's task once started; start() and stop() from one other
// thread. Lines go to `out`:
//   "[Storage] prune watchdog disk check failed: %v"
//   "[Storage] prune failed: %v"
//   "[Storage] pruned raw+undo up to height %d (disk free %.2f GiB)"
class PruneWatchdog {
 public:
  // REQUIRES: `clock` and `out` outlive the watchdog.
  PruneWatchdog(PruneWatchdogSettings settings, ChainPruner prune, DiskFreeProbe disk_free, common::Clock& clock,
                common::Logger& out);
  ~PruneWatchdog() { stop(); }
  PruneWatchdog(const PruneWatchdog&) = delete;
  PruneWatchdog& operator=(const PruneWatchdog&) = delete;

  // One check: the free space, then a prune when it is low and the interval allows.
  void check();
  // Starts the task: a check at once, then one per period on the clock.
  void start();
  // Ends and joins the task.
  void stop();

 private:
  const PruneWatchdogSettings settings_;
  const ChainPruner prune_;
  const DiskFreeProbe disk_free_;
  common::Clock& clock_;
  common::Logger& out_;
  std::optional<common::Clock::SteadyTime> last_prune_;  // only the task touches it
  std::jthread task_;
};

}  // namespace tarvel::ops
