/*
 * Derives a version-bit deployment's state by replaying canonical headers period by period.
 * compute_deployment_state judges finished periods through count_signals, then counts the running
 * period separately for the statistics. DeploymentCache::dashboard finds the deployment by name,
 * answers from the cache while the tip height matches, and otherwise computes and stores.
 * murok_migration_policy stands apart: it compares a height with two configured ones.
 */
#include "tarvel/state/chain/deployments.h"

#include <algorithm>

#include "tarvel/protocol/pow/header.h"

namespace tarvel::chain {

bool deployment_enabled(const Deployment& deployment) {
  return deployment.start_height >= 0 && deployment.period > 0 && deployment.threshold > 0 &&
         deployment.threshold <= deployment.period && deployment.bit <= 28;
}

common::Result<std::int64_t> count_signals(const ChainReader& reader, std::uint8_t bit, std::int64_t first,
                                           std::int64_t last) {
  // Shifting a 32-bit value by 32 or more is undefined, so such bits are answered here.
  if (last < first || bit >= 32) return 0;
  std::int64_t count = 0;
  for (std::int64_t height = first; height <= last; ++height) {
    auto hash = reader.canon_hash(height);
    if (!hash) return std::unexpected(hash.error());
    // The lookup succeeded but the height has no block; the whole count fails instead of coming
    // out too low.
    if (!*hash) return common::fail("missing canonical hash");
    auto header = reader.header_bytes(**hash);
    if (!header) return std::unexpected(header.error());
    const std::uint32_t version = std::uint32_t(pow::HeaderV1::parse(*header).version);
    if ((version >> bit) & 1) ++count;
  }
  return count;
}

common::Result<DeploymentReport> compute_deployment_state(const ChainReader& reader, const Deployment& deployment,
                                                          const BlockIndex& tip) {
  DeploymentReport report;
  report.stats.name = deployment.name;
  report.stats.bit = deployment.bit;
  const std::int64_t period = deployment.period;
  // Must precede the divisions below; the report stays DEFINED with just name and bit filled.
  if (period <= 0) return report;
  report.stats.period = period;
  report.stats.threshold = deployment.threshold;
  // Heights become period numbers: with period 100, tip 250 is period 2, and a start height of 150
  // counts from height 100.
  const std::int64_t current = tip.height / period;
  const std::int64_t start = deployment.start_height / period;
  if (start > current) return report;

  DeploymentState state = DeploymentState::kStarted;
  for (std::int64_t p = start; p <= current; ++p) {
    // Checked before the current period is skipped, so a tip at 250 already fails under timeout
    // 200. A deployment locked in earlier stays LOCKED_IN.
    if (deployment.timeout > 0 && p * period >= deployment.timeout) {
      if (state == DeploymentState::kStarted) state = DeploymentState::kFailed;
      break;
    }
    if (p == current) continue;
    // One step per finished period: enough signals in 100..199 give LOCKED_IN at tip 250 and
    // ACTIVE from tip 300.
    if (state == DeploymentState::kStarted) {
      auto signals = count_signals(reader, deployment.bit, p * period, p * period + period - 1);
      if (!signals) return std::unexpected(signals.error());
      if (*signals >= deployment.threshold) state = DeploymentState::kLockedIn;
    } else if (state == DeploymentState::kLockedIn) {
      state = DeploymentState::kActive;
    }
  }

  report.state = state;
  report.stats.state = state;
  report.stats.window_start = current * period;
  report.stats.window_end = report.stats.window_start + period - 1;
  report.stats.count_end = std::min(tip.height, report.stats.window_end);
  auto counted = count_signals(reader, deployment.bit, report.stats.window_start, report.stats.count_end);
  if (!counted) return std::unexpected(counted.error());
  report.stats.count = *counted;
  return report;
}

common::Result<DeploymentReport> DeploymentCache::dashboard(const ChainReader& reader,
                                                            const params::ChainParams& params, std::string_view name,
                                                            const BlockIndex& tip) {
  const auto& deployments = params.softfork_deployments;
  const auto found = std::find_if(deployments.begin(), deployments.end(),
                                  [&](const Deployment& d) { return d.name == name; });
  if (found == deployments.end()) return common::fail("unknown deployment");
  if (!deployment_enabled(*found)) {
    DeploymentReport report;
    report.stats = {.name = found->name, .bit = found->bit, .period = found->period, .threshold = found->threshold};
    return report;
  }
  {
    std::lock_guard lock(mu_);
    if (by_name_ && tip_height_ == tip.height) {
      if (auto cached = by_name_->find(found->name); cached != by_name_->end()) return cached->second;
    }
  }
  auto computed = compute_deployment_state(reader, *found, tip);
  if (!computed) return computed;
  std::lock_guard lock(mu_);
  // Checked again because another thread may have refilled the cache meanwhile. All entries share
  // one tip height, so a different height drops the whole map.
  if (!by_name_ || tip_height_ != tip.height) {
    by_name_.emplace();
    tip_height_ = tip.height;
  }
  by_name_->insert_or_assign(found->name, *computed);
  return computed;
}

// Signs are tested before the unsigned casts, since -1 would become a huge height. With 10 and 20
// configured, both versions are allowed at heights 10..19.
MurokMigrationPolicy murok_migration_policy(const params::ChainParams& params, std::uint64_t height) {
  const std::int64_t v3 = params.deploy.murok_v3;
  const std::int64_t sunset = params.deploy.murok_native_sunset;
  return {.height = height,
          .v3_active = v3 >= 0 && height >= std::uint64_t(v3),
          .legacy_v2_allowed = sunset < 0 || height < std::uint64_t(sunset)};
}

}  // namespace tarvel::chain
