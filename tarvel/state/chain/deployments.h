#pragma once
// Version-bit soft-fork deployments, reported by the node's deployment dashboard (block acceptance
// never consults them), and the height rule of which Murok-native transaction versions a block
// may carry.
//
// A deployment signals in bit `bit` of the header version over periods of `period` blocks: from
// the period holding `start_height` it is STARTED; a judged period with at least `threshold`
// signalling blocks makes it LOCKED_IN, and the next period ACTIVE; a period starting at or after a
// positive `timeout` while still STARTED makes it FAILED. The current period is never judged.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"
#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/state/chain/block_index.h"
#include "tarvel/state/chain/chain_reader.h"
#include "tarvel/state/murokconsensus/tx_checks.h"

namespace tarvel::chain {

using params::Deployment;
using params::DeploymentState;

struct DeploymentStats {
  std::string name;
  std::uint8_t bit = 0;
  DeploymentState state = DeploymentState::kDefined;
  std::int64_t period = 0;
  std::int64_t threshold = 0;
  std::int64_t window_start = 0;  // the current signalling period: heights window_start..window_end
  std::int64_t window_end = 0;
  std::int64_t count = 0;      // signalling canonical blocks from window_start to count_end
  std::int64_t count_end = 0;  // the last height counted
  bool operator==(const DeploymentStats&) const = default;
};

struct DeploymentReport {
  DeploymentState state = DeploymentState::kDefined;
  DeploymentStats stats;
  bool operator==(const DeploymentReport&) const = default;
};

// Start height >= 0, 0 < threshold <= period, bit <= 28.
bool deployment_enabled(const Deployment& deployment);

// The number of canonical blocks at heights first..last whose header version has bit `bit` set; 0
// when last < first or bit >= 32. Errors: "missing canonical hash", "missing block raw", store
// errors.
common::Result<std::int64_t> count_signals(const ChainReader& reader, std::uint8_t bit, std::int64_t first,
                                           std::int64_t last);

// The deployment's state at `tip` and the counts of the current period. Errors: count_signals'.
// Everywhere in this file an error stands for the state FAILED with empty stats.
common::Result<DeploymentReport> compute_deployment_state(const ChainReader& reader, const Deployment& deployment,
                                                          const BlockIndex& tip);

// Answers keyed by the tip's height alone: after a reorganisation to another block of the same
// height the cached answer is served until the height changes. Two callers may compute the same
// entry at once; the later store wins.
//
// Threading: safe from any thread; the lock guards the cache only and is never held while blocks
// are read. It is a leaf lock (taken after the chain lock, nothing taken under it).
class DeploymentCache {
 public:
  // The state of the first deployment of `params` named `name` at `tip`. A disabled deployment is
  // DEFINED with name, bit, period and threshold only, and is not cached. Errors (state FAILED,
  // empty stats): "unknown deployment", compute_deployment_state's.
  common::Result<DeploymentReport> dashboard(const ChainReader& reader, const params::ChainParams& params,
                                             std::string_view name, const BlockIndex& tip);

 private:
  std::mutex mu_;
  std::int64_t tip_height_ = 0;                                       // guarded by mu_
  std::optional<std::unordered_map<std::string, DeploymentReport>> by_name_;  // guarded by mu_
};

using murokconsensus::MurokMigrationPolicy;

// Which Murok-native transaction versions a block at `height` may carry: v3_active when MurokV3 >= 0
// and height >= MurokV3, legacy_v2_allowed when MurokNativeSunset < 0 or height < MurokNativeSunset.
MurokMigrationPolicy murok_migration_policy(const params::ChainParams& params, std::uint64_t height);

}  // namespace tarvel::chain
