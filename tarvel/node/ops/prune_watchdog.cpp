/*
 * Watches the free space of the store's volume from a background thread and calls the pruner when
 * it falls below a threshold. The thread checks once at start and again after each sleep, until
 * the sleep returns false; last_prune_ carries the time of the last effective prune between
 * checks. A failed probe or prune is logged, and the loop goes on.
 */
#include "tarvel/node/ops/prune_watchdog.h"

#include <utility>

namespace tarvel::ops {

PruneWatchdog::PruneWatchdog(PruneWatchdogSettings settings, ChainPruner prune, DiskFreeProbe disk_free,
                             common::Clock& clock, common::Logger& out)
    : settings_(std::move(settings)),
      prune_(std::move(prune)),
      disk_free_(std::move(disk_free)),
      clock_(clock),
      out_(out) {}

void PruneWatchdog::check() {
  auto free_bytes = disk_free_(settings_.store_path);
  if (!free_bytes) {
    out_.printf("[Storage] prune watchdog disk check failed: {}", free_bytes.error().message());
    return;
  }
  // The threshold is taken as unsigned, as operators have always set it.
  const std::uint64_t threshold = static_cast<std::uint64_t>(settings_.min_free_gb) << 30;
  if (*free_bytes >= threshold) return;
  const common::Clock::SteadyTime now = clock_.steady_now();
  if (last_prune_ && now - *last_prune_ < settings_.min_interval) return;
  auto height = prune_(settings_.keep);
  if (!height) {
    out_.printf("[Storage] prune failed: {}", height.error().message());
    return;
  }
  if (*height > 0) {
    out_.printf("[Storage] pruned raw+undo up to height {} (disk free {:.2f} GiB)", *height,
                static_cast<double>(*free_bytes) / static_cast<double>(std::uint64_t{1} << 30));
    // Set only when something was pruned, so a failure or a height of 0 does not delay the next
    // attempt.
    last_prune_ = now;
  }
}

void PruneWatchdog::start() {
  task_ = std::jthread([this](std::stop_token stop) {
    do {
      check();
    } while (clock_.sleep(settings_.check_every, stop));
  });
}

void PruneWatchdog::stop() {
  // Makes stop harmless before start and when called a second time.
  if (!task_.joinable()) return;
  task_.request_stop();
  task_.join();
}

}  // namespace tarvel::ops
