#pragma once
// The rolling window of the last W canonical blocks, summarising how many transactions and inputs
// use hybrid post-quantum or ring witnesses and an approximate verification cost against the
// per-block budget. In memory only, for the JSON-RPC and dashboard views; it never affects
// consensus. A block of height h lives in slot h mod W.
//
// Threading: one leaf lock guards the window; items are built outside it, and only reset() and
// each add_item() hold it, so a snapshot taken during a rebuild may see a partly filled window.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "tarvel/protocol/params/chain_params.h"
#include "tarvel/protocol/wire/block.h"

namespace common {
class JsonWriter;
}

namespace tarvel::chain {

inline constexpr std::size_t kDefaultRollingWindow = 2016;

// The nine counters a block adds to the window.
struct RollingCounters {
  std::int64_t tx_total = 0;  // every transaction, the coinbase included
  std::int64_t tx_hybrid = 0;
  std::int64_t inputs_total = 0;
  std::int64_t inputs_hybrid = 0;
  std::int64_t verify_cost = 0;
  std::int64_t pqc_cost = 0;
  std::int64_t ring_tx = 0;
  std::int64_t ring_inputs = 0;
  std::int64_t ring_cost = 0;
  bool operator==(const RollingCounters&) const = default;
};

struct RollingStatsItem {
  std::int64_t height = 0;
  RollingCounters counters;
  bool operator==(const RollingStatsItem&) const = default;
};

struct VerifyCostApprox {
  std::uint32_t verify = 0;
  std::uint32_t pqc = 0;
  std::uint32_t ring = 0;
  bool operator==(const VerifyCostApprox&) const = default;
};

// Per input: the base cost (policy::base_input_verify_cost) raised by a ring record (once the ring
// rule is active: policy::ring_verify_cost of its member count, also counted as ring cost) and by a
// post-quantum record (once that rule is active, when its scheme costs more; the input then counts
// as post-quantum cost too); a record of type 513 clears the input's ring cost. An input whose
// extension fails the cheap record scan costs the base. Sums wrap in 32 bits.
VerifyCostApprox estimate_verify_cost_approx(const params::ChainParams& params, const wire::TxV1& tx,
                                             std::int64_t height);

// The item of the canonical block `block` at `height`. Transactions of coinbase shape count in
// tx_total only, wherever they sit.
RollingStatsItem build_rolling_item(const params::ChainParams& params, std::int64_t height,
                                    const wire::BlockV1& block);

struct RollingStatsSnapshot {
  std::int64_t window_size = 0;
  std::int64_t blocks_counted = 0;
  std::int64_t start_height = 0;
  std::int64_t end_height = -1;
  std::int64_t tx_total = 0;
  std::int64_t tx_hybrid = 0;
  double tx_hybrid_rate = 0;
  std::int64_t inputs_total = 0;
  std::int64_t inputs_hybrid = 0;
  double inputs_hybrid_rate = 0;
  std::int64_t verify_cost_total = 0;
  std::int64_t pqc_cost_total = 0;
  double pqc_cost_share = 0;
  std::int64_t ring_tx_total = 0;
  double ring_tx_rate = 0;
  std::int64_t ring_inputs_total = 0;
  double ring_inputs_rate = 0;
  std::int64_t ring_cost_total = 0;
  double ring_cost_share = 0;
  double verify_cost_per_block = 0;
  std::uint64_t verify_budget_max = 0;
  double verify_budget_usage = 0;
  bool operator==(const RollingStatsSnapshot&) const = default;
};

// "window_size", "blocks_counted", …, "verify_budget_usage", in the order of the fields above.
void write_json(common::JsonWriter& writer, const RollingStatsSnapshot& snapshot);

class RollingStats {
 public:
  // REQUIRES: window >= 1.
  explicit RollingStats(std::size_t window = kDefaultRollingWindow);

  std::size_t window() const { return items_.size(); }

  // Every slot empty, counters and totals 0, bounds 0 and -1.
  void reset();
  // Puts the item into its slot, replacing (and subtracting) the one there.
  void add_item(const RollingStatsItem& item);
  // The totals and their ratios; the budget usage is verify_cost / (blocks × VerifyBudgetMax).
  RollingStatsSnapshot snapshot(const params::ChainParams& params) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::optional<RollingStatsItem>> items_;  // guarded by mu_; size fixed at construction
  std::int64_t blocks_counted_ = 0;                     // guarded by mu_
  std::int64_t start_height_ = 0;                       // guarded by mu_
  std::int64_t end_height_ = -1;                        // guarded by mu_
  RollingCounters totals_;                              // guarded by mu_
};

}  // namespace tarvel::chain
