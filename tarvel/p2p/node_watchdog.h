#pragma once
// The stall watchdog's decisions, apart from the node that carries them out. A node whose chain
// tip stops moving while peers are connected escalates as the stall grows: level 1 asks every
// peer for headers again, level 2 closes part of its outbound peers so that maintenance dials
// fresh ones, level 3 rewinds its own tip so that a better branch can replace it. The two
// disruptive levels wait while the node is still catching up with the tip its peers have shown.
// An operations aid only: nothing here decides what is valid.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/clock.h"
#include "common/duration.h"

namespace tarvel::p2p {

// Levels 2 and 3 are each spaced at least this far apart: level 2 by this constant, level 3 by
// its own setting.
inline constexpr common::Duration kWatchdogDropSpacing = std::chrono::seconds(900);
// Level 3 rewinds only a node this close to the remote tip: further behind, catching up is the cure.
inline constexpr std::int64_t kWatchdogRollbackMaxLag = 6;

struct WatchdogSettings {
  common::Duration check_every = std::chrono::seconds(300);  // also the least spacing of level 1
  std::int64_t ibd_lag = 200;  // the largest lag at which levels 2 and 3 may act
  common::Duration level1_after = std::chrono::seconds(1'800);
  common::Duration level2_after = std::chrono::seconds(3'600);
  common::Duration level3_after = std::chrono::seconds(7'200);
  double drop_frac = 0.5;        // share of outbound peers closed at level 2
  std::int64_t rollback_n = 1;   // blocks rewound at level 3
  common::Duration rollback_min = std::chrono::seconds(21'600);  // least spacing of level 3
  bool operator==(const WatchdogSettings&) const = default;
};

// The settings with unusable values replaced: a check interval, lag, rewind depth or rewind
// spacing of zero or less by its default, a drop fraction of zero or less or above 0.9 by 0.5.
// The level durations are taken as given.
WatchdogSettings repaired(WatchdogSettings settings);

// How many of `outbound` peers level 2 closes: count x fraction rounded half up, at least 1, and
// always one fewer than all of them (none of a single peer).
std::size_t outbound_drop_count(std::size_t outbound, double fraction);

// What the node looked like at one check.
struct WatchdogView {
  std::int64_t tip = -1;         // the chain's tip height; negative without a chain or on a read error
  std::size_t peers = 0;         // connected peers, inbound and outbound
  std::int64_t remote_tip = 0;   // the best height a peer has shown; 0 or less: none yet
};

// What one check asks of the node, to be done in this order: the headers request of level 1,
// the drop of level 2, then the rewind of level 3 followed by another headers request.
struct WatchdogActions {
  bool ask_headers = false;
  bool drop_outbound = false;
  std::optional<std::int64_t> rewind_to;  // the height to rewind to, at least 0
  bool operator==(const WatchdogActions&) const = default;
};

// The watchdog's memory between checks. Not thread-safe: one caller at a time.
class StallWatchdog {
 public:
  // REQUIRES: `settings` repaired.
  explicit StallWatchdog(const WatchdogSettings& settings, common::Clock::SteadyTime started)
      : settings_(settings), stall_began_(started) {}

  // One check at `now` (never earlier than the last). A tip above the one recorded, or no peer at
  // all, restarts the stall clock; a tip that fell below it does not. A stalled node acts at the
  // levels its stall has reached, each no sooner than its spacing allows.
  WatchdogActions check(common::Clock::SteadyTime now, const WatchdogView& view);

 private:
  using Time = common::Clock::SteadyTime;
  // Whether the last action of a level is absent or at least `spacing` before `now`.
  static bool spaced(const std::optional<Time>& last, Time now, common::Duration spacing) {
    return !last || now - *last >= spacing;
  }

  WatchdogSettings settings_;
  std::int64_t recorded_tip_ = -1;  // -1: none yet
  Time stall_began_;
  std::optional<Time> last_headers_;
  std::optional<Time> last_drop_;
  std::optional<Time> last_rewind_;
};

}  // namespace tarvel::p2p
