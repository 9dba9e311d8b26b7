// The stall watchdog: its decisions (StallWatchdog) and the node's side of them, the task that
// checks every interval, the headers request to every peer, the drop of outbound peers and the
// rewind of the tip.

#include "tarvel/p2p/node_watchdog.h"

#include <algorithm>
#include <cmath>

#include "tarvel/p2p/frame.h"
#include "tarvel/p2p/node.h"
#include "tarvel/p2p/peer_sync.h"
#include "tarvel/state/chain/chain.h"

namespace tarvel::p2p {
namespace {

constexpr double kMostDropFrac = 0.9;

}  // namespace

WatchdogSettings repaired(WatchdogSettings s) {
  const WatchdogSettings defaults;
  if (s.check_every <= common::Duration::zero()) s.check_every = defaults.check_every;
  if (s.ibd_lag <= 0) s.ibd_lag = defaults.ibd_lag;
  // The range test is negated so that NaN, which fails both comparisons, also falls back to the
  // default; testing for the bad ranges directly would let it through.
  if (!(s.drop_frac > 0 && s.drop_frac <= kMostDropFrac)) s.drop_frac = defaults.drop_frac;
  if (s.rollback_n <= 0) s.rollback_n = defaults.rollback_n;
  if (s.rollback_min <= common::Duration::zero()) s.rollback_min = defaults.rollback_min;
  return s;
}

std::size_t outbound_drop_count(std::size_t outbound, double fraction) {
  // Returning here for 0 or 1 peers also keeps `outbound - 1` below from wrapping around at zero.
  if (outbound <= 1 || !(fraction > 0)) return 0;
  // Adding 0.5 before the floor rounds half up: 5 x 0.3 = 1.5 gives 2. 10 x 0.01 gives 0, raised
  // to 1; 2 x 0.9 = 1.8 gives 2, which the cap below cuts to 1.
  const auto n = std::max<std::size_t>(1, std::size_t(std::floor(double(outbound) * fraction + 0.5)));
  return std::min(n, outbound - 1);
}

WatchdogActions StallWatchdog::check(Time now, const WatchdogView& view) {
  // An unreadable tip leaves the recorded tip and the stall clock alone, so one failed read does
  // not end a stall.
  if (view.tip < 0) return {};
  // The first check with a known tip only records it, so the stall counts from that check and not
  // from construction.
  if (view.peers == 0 || recorded_tip_ < 0 || view.tip > recorded_tip_) {
    recorded_tip_ = view.tip;
    stall_began_ = now;
    return {};
  }
  const common::Duration stall = now - stall_began_;
  const std::int64_t lag = std::max<std::int64_t>(0, view.remote_tip - view.tip);
  // An unknown remote tip has to be tested by itself: its lag clamps to 0 and would pass for being
  // level with the peers.
  const bool catching_up = view.remote_tip <= 0 || lag > settings_.ibd_lag;

  WatchdogActions actions;
  // The levels are separate tests, not alternatives, so one check can ask for all three. This one
  // comes before the catching-up return because it applies during catch-up too.
  if (stall >= settings_.level1_after && spaced(last_headers_, now, settings_.check_every)) {
    actions.ask_headers = true;
    last_headers_ = now;
  }
  if (catching_up) return actions;
  if (stall >= settings_.level2_after && spaced(last_drop_, now, kWatchdogDropSpacing)) {
    actions.drop_outbound = true;
    last_drop_ = now;
  }
  if (stall >= settings_.level3_after && lag <= kWatchdogRollbackMaxLag &&
      spaced(last_rewind_, now, settings_.rollback_min)) {
    // The depth counts from the tip as it is now, which may be below the recorded one.
    const std::int64_t target = std::max<std::int64_t>(0, view.tip - settings_.rollback_n);
    actions.rewind_to = target;
    last_rewind_ = now;
    // All levels count again from the rewind. Should the rewind fail, the tip found next is above
    // the target and counts as progress.
    recorded_tip_ = target;
    // The times of the last actions are kept, so spacing still runs across a rewind: with the
    // defaults the stall reaches level 3 again after 2 hours, but the next rewind waits the full
    // 6.
    stall_began_ = now;
  }
  return actions;
}

// ---- the node's side ----

WatchdogSettings Node::watchdog_settings() const {
  const NodeSettings& s = settings_;
  return repaired({.check_every = s.watchdog_check_every,
                   .ibd_lag = s.watchdog_ibd_lag,
                   .level1_after = s.watchdog_level1_after,
                   .level2_after = s.watchdog_level2_after,
                   .level3_after = s.watchdog_level3_after,
                   .drop_frac = s.watchdog_drop_frac,
                   .rollback_n = s.watchdog_rollback_n,
                   .rollback_min = s.watchdog_rollback_min});
}

void Node::watchdog_loop(std::stop_token stop) {
  // The interval is read once, so a later change to it does not alter the running loop. The sleep
  // comes first, and a false return from it ends the task.
  const common::Duration every = watchdog_settings().check_every;
  while (env_.clock->sleep(every, stop)) watchdog_check();
}

void Node::watchdog_check() {
  WatchdogView view;
  if (services_.chain != nullptr) view.tip = services_.chain->read()->tip_height().value_or(-1);
  view.peers = peer_count();
  view.remote_tip = sync_snapshot().remote_tip;
  const WatchdogSettings settings = watchdog_settings();
  WatchdogActions actions;
  {
    common::MutexLock lock(watchdog_mu_);
    // The time is read under the lock so that concurrent callers cannot hand the watchdog times
    // that run backwards. The actions follow after the lock is released.
    const auto now = env_.clock->steady_now();
    // The watchdog keeps the settings of the first check, whereas the drop fraction used below is
    // read afresh at each check.
    if (!watchdog_) watchdog_.emplace(settings, now);
    actions = watchdog_->check(now, view);
  }

  if (actions.ask_headers) {
    log_.print(fmt::format("[Watchdog] level=1 stalled tip={} remote_tip={}; asking every peer for headers",
                           view.tip, view.remote_tip));
    broadcast_get_headers();
  }
  if (actions.drop_outbound) {
    log_.print(fmt::format("[Watchdog] level=2 stalled tip={} remote_tip={}; dropping outbound peers", view.tip,
                           view.remote_tip));
    drop_outbound_frac(settings.drop_frac);
  }
  // A target is set only for a tip of 0 or more, which implies that the chain pointer is not null.
  if (actions.rewind_to) {
    log_.print(fmt::format("[Watchdog] level=3 stalled tip={} remote_tip={}; rewinding to {}", view.tip,
                           view.remote_tip, *actions.rewind_to));
    // Detached blocks stay stored whatever seed following prunes: a rewind taken on a guess must
    // leave the blocks to reconnect should the branch it hoped for not come.
    chain::PayloadChanges payloads;
    (void)services_.chain->rewind_to_height(*actions.rewind_to, /*purge=*/false, &payloads);
    settle_ring_pool(payloads);
    // Level 1 may have asked earlier in this same check, but with a locator from the old tip; this
    // request starts from the new one.
    broadcast_get_headers();
  }
}

void Node::broadcast_get_headers() {
  const auto asked = own_headers_ask();
  if (!asked) return;
  (void)broadcast({}, cmd::kGetHeaders, asked->payload, [&](const ReadyPeer& peer) {
    if (peer.sync) peer.sync->sent_getheaders(asked->height);
  });
}

void Node::drop_outbound_frac(double fraction) {
  std::vector<std::pair<std::string, std::shared_ptr<Conn>>> outbound;
  {
    // The lock covers only the copying. The shared pointers keep the connections alive once it is
    // released, and they are closed without holding it.
    common::MutexLock lock(peers_mu_);
    for (const auto& [remote, entry] : peers_) {
      if (!entry.inbound) outbound.emplace_back(remote, entry.conn);
    }
  }
  // Shuffling makes the first n a random choice, so that map order does not decide which peers go.
  common::shuffle(std::span(outbound), *env_.random);
  const std::size_t n = outbound_drop_count(outbound.size(), fraction);
  for (std::size_t i = 0; i < n; ++i) {
    events_.printf("peer watchdog drop remote={} reason=stall", outbound[i].first);
    outbound[i].second->close();
  }
}

}  // namespace tarvel::p2p
