/*
 * Opens a chain over a store, repairs what a stop may have left half done, fills the rolling
 * window, and puts the chain lock around the header and synchronisation queries. Chain::open runs
 * its recovery steps without taking mu_, because no other thread can hold the object yet; their
 * order matters, since later steps build on the head that earlier ones settle. Queries that read
 * the store take mu_ shared and hand on the unlocked reader_, so code already holding mu_ must not
 * call them.
 */
#include "tarvel/state/chain/chain.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/state/chain/chain_meta.h"
#include "tarvel/state/chain/genesis_guard.h"
#include "tarvel/state/chain/header_rules.h"
#include "tarvel/state/murokconsensus/backend.h"

namespace tarvel::chain {

namespace {

// The window covers the default span, or the longest signalling period of a deployment.
std::size_t rolling_window_for(const params::ChainParams& params) {
  std::int64_t window = std::int64_t(kDefaultRollingWindow);
  for (const params::Deployment& deployment : params.softfork_deployments) {
    window = std::max(window, deployment.period);
  }
  // The floor of 1 is applied while the value is still signed, so a zero or negative window cannot
  // become an empty or enormous size.
  return std::size_t(std::max<std::int64_t>(window, 1));
}

}  // namespace

// Members are initialised in the order the class declares them. utxo_ receives params_ and the
// address of shadow_, so both must stay declared before it; the parameter `params` has been moved
// from by then.
Chain::Chain(store::DB& db, params::ChainParams params, std::size_t rolling_window,
             murokconsensus::MurokConsensusBackend& verifier)
    : db_(db),
      params_(std::move(params)),
      reader_(db),
      shadow_(kRingVerifyBuckets),
      utxo_(db, params_, &shadow_),
      ring_state_(db),
      verifier_(verifier),
      roll_(rolling_window) {}

common::Result<std::unique_ptr<Chain>> Chain::open(store::DB& db, params::ChainParams params,
                                                   murokconsensus::MurokConsensusBackend* verifier,
                                                   common::Logger* log) {
  // Checked first, so a refused parameter set leaves the store untouched.
  if (auto guarded = assert_genesis_params(params); !guarded) return std::unexpected(guarded.error());
  // Computed on its own line because the next statement moves `params` away.
  const std::size_t window = rolling_window_for(params);
  std::unique_ptr<Chain> chain(new Chain(db, std::move(params), window,
                                         verifier != nullptr ? *verifier : murokconsensus::process_murok_consensus_backend()));
  (void)chain->ring_state_.outputs().ensure_commitment_index();
  // The park first: taking back and applying payloads below keep it.
  if (auto parked = chain->read_park()) {
    for (const MurokNativeTxV1& tx : *parked) chain->parked_.insert(muroknative::tx_id(tx));
  }
  // The native height next: an interrupted switch attaches blocks, whose payloads follow it.
  (void)chain->resume_native_state(log);
  (void)chain->finish_interrupted_switch();
  (void)chain->rebuild_rolling_from_tip();
  (void)ensure_meta(db);
  (void)repair_meta(db);
  // Runs last: payloads are applied in canonical order, and only after the interrupted switch has
  // been dealt with is it settled which blocks are canonical.
  chain->resume_payload_application(log);
  return chain;
}

common::Status Chain::rebuild_rolling_from_tip() {
  auto tip = reader_.tip();
  if (!tip) return std::unexpected(tip.error());
  if (!*tip) return {};
  roll_.reset();
  const std::int64_t window = std::int64_t(roll_.window());
  // Both ends count, hence the + 1: a tip at 100 with a window of 10 starts at 91. A chain shorter
  // than the window starts at 0.
  for (std::int64_t height = std::max<std::int64_t>(0, (*tip)->height - window + 1); height <= (*tip)->height;
       ++height) {
    auto hash = reader_.canon_hash(height);
    if (!hash) return std::unexpected(hash.error());
    // A height without a canonical entry leaves a gap in the window and does not end the rebuild.
    if (!*hash) continue;
    auto block = reader_.load_block(**hash);
    if (!block && block.error().is(kMissingBlockRawError)) continue;  // pruned: the window starts above it
    if (!block) return std::unexpected(block.error());
    update_rolling_after_canonical_apply(height, *block);
  }
  return {};
}

void Chain::update_rolling_after_canonical_apply(std::int64_t height, const wire::BlockV1& block) {
  roll_.add_item(build_rolling_item(params_, height, block));
}

common::Result<std::uint32_t> Chain::expected_next_bits(std::uint32_t candidate_time) const {
  std::shared_lock lock(mu_);
  // The chain:: qualifier selects the free function; the bare name would find this member, which
  // takes the lock itself.
  return chain::expected_next_bits(reader_, params_, candidate_time);
}

common::Result<std::uint32_t> Chain::median_time_past(const BlockIndex& record) const {
  std::shared_lock lock(mu_);
  return chain::median_time_past(reader_, record);
}

common::Status Chain::verify_checkpoint(std::int64_t height, const Hash& hash) const {
  // No lock is needed, since params_ is const and the store is not read.
  return chain::verify_checkpoint(params_, height, hash);
}

common::Result<DeploymentReport> Chain::deployment_state_dashboard(std::string_view name, const BlockIndex& tip) {
  std::shared_lock lock(mu_);
  // A shared lock lets several callers in at once, so the cache has to guard its own data.
  return deployments_.dashboard(reader_, params_, name, tip);
}

MurokMigrationPolicy Chain::murok_migration_policy(std::uint64_t height) const {
  return chain::murok_migration_policy(params_, height);
}

common::Result<std::vector<Hash>> Chain::locator() const {
  std::shared_lock lock(mu_);
  return chain::locator(reader_, params_);
}

common::Result<std::vector<Header80>> Chain::headers_after_locator(std::span<const Hash> locator,
                                                                   std::int64_t max_count) const {
  std::shared_lock lock(mu_);
  return chain::headers_after_locator(reader_, locator, max_count);
}

common::Result<std::vector<std::string>> Chain::get_random_public_keys(std::int64_t count) const {
  // The seed needs nothing from the chain, so it is computed before the lock is taken.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seed = std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  std::shared_lock lock(mu_);
  return random_public_keys(reader_, count, seed);
}

}  // namespace tarvel::chain
