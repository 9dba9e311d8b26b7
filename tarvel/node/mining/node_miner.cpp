/*
 * Runs as a chain of early exits: each step that cannot supply what the next one needs returns
 * null, so a loop object exists only once an address has parsed. The address text is settled
 * first, then parsed against the chain's parameters, and the result is moved with the other
 * options into the settings the loop takes over.
 */
#include "tarvel/node/mining/node_miner.h"

#include <fmt/format.h>

#include "common/strconv.h"
#include "common/strings.h"
#include "tarvel/node/pool/ledger_file.h"
#include "tarvel/state/chain/chain.h"

namespace tarvel::mining {

std::unique_ptr<MinerLoop> start_node_miner(const NodeMinerOptions& o, MinerLoop::Parts parts,
                                            const params::EnvLookup& env, std::ostream& out, std::ostream& err) {
  if (!o.mine) return nullptr;
  const std::filesystem::path pool_path = pool::ledger_path(o.datadir, o.pool_config);
  std::string address = o.mine_address;
  // An address of only whitespace counts as missing. One with any other character wins, and the
  // ledger is then not read.
  if (common::trim_space(address).empty() && !common::trim_space(o.pool_config).empty()) {
    // A ledger that fails to load leaves the address blank, so it ends in the same message as an
    // address never given.
    if (auto ledger = pool::load(pool_path)) address = ledger->primary_coinbase_address();
  }
  if (common::trim_space(address).empty()) {
    err << "[Mine] -mine requested but -mine-address is empty; disabling in-node mining\n" << std::flush;
    return nullptr;
  }
  const params::ChainParams& params = parts.chain.params();
  auto target = parse_mine_target(params, address, env);
  if (!target) {
    err << fmt::format("[Mine] invalid -mine-address: {}\n", target.error().message()) << std::flush;
    return nullptr;
  }
  // With mine_every at 0 or negative and target_spacing at 60, the interval becomes 60 seconds.
  MinerLoopSettings settings{
      .target = std::move(*target),
      .message = o.mine_msg,
      .pool_config = o.pool_config,
      .pool_path = pool_path,
      .interval = o.mine_every > common::Duration::zero() ? o.mine_every
                                                          : common::Duration(std::chrono::seconds(params.target_spacing)),
      .gate = {.require_peers = o.require_peers_for_mining,
               .sync_safe = o.mine_sync_safe,
               .max_lag = o.mine_sync_max_lag,
               .min_tip_age = o.mine_min_tip_age},
      .startup_jitter = o.mine_startup_jitter,
      .tick_jitter = o.mine_tick_jitter,
  };
  // Must come before the return, which moves the settings whose interval is printed here.
  out << fmt::format(
             "[Mine] enabled address={} interval={} requirePeers={} syncSafe={} maxLag={} startupJitter={} "
             "tickJitter={} marker={} sync_marker={} fallback_marker={}\n",
             address, common::format_duration(settings.interval), common::format_bool(o.require_peers_for_mining),
             common::format_bool(o.mine_sync_safe), o.mine_sync_max_lag, common::format_duration(o.mine_startup_jitter),
             common::format_duration(o.mine_tick_jitter), kMinerLoopMarker, "TARVEL_MINER_SYNC_SAFE_HOTPLUG_CR5T17=1",
             "TARVEL_MINER_REMOTE_TIP_FALLBACK_CR5T17A=1")
      << std::flush;
  return std::make_unique<MinerLoop>(std::move(parts), std::move(settings));
}

}  // namespace tarvel::mining
