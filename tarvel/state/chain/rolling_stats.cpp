/*
 * Condenses blocks into counters and keeps running totals of them over a fixed ring of slots.
 * build_rolling_item reads a block without touching shared state and calls
 * estimate_verify_cost_approx for its non-coinbase transactions. add_item then swaps the result
 * into its slot under the mutex and adjusts the totals, so snapshot can derive its rates without
 * walking the slots. write_json prints such a snapshot and needs no lock.
 */
#include "tarvel/state/chain/rolling_stats.h"

#include <algorithm>

#include "common/json_writer.h"
#include "tarvel/protocol/wire/ring_witness.h"
#include "tarvel/protocol/wire/tlv.h"
#include "tarvel/state/crypto/signature_scheme.h"
#include "tarvel/state/policy/verify_cost.h"
#include "tarvel/state/script/deployment.h"
#include "tarvel/state/script/witness_ext.h"

namespace tarvel::chain {

namespace {

// The nine counters, so the totals are kept by one loop in each direction.
constexpr std::int64_t RollingCounters::*kCounterFields[] = {
    &RollingCounters::tx_total,    &RollingCounters::tx_hybrid, &RollingCounters::inputs_total,
    &RollingCounters::inputs_hybrid, &RollingCounters::verify_cost, &RollingCounters::pqc_cost,
    &RollingCounters::ring_tx,     &RollingCounters::ring_inputs, &RollingCounters::ring_cost,
};

// A sign of -1 takes an evicted item out and +1 puts a new one in. A counter missing from
// kCounterFields would never reach the totals.
void accumulate(RollingCounters& totals, const RollingCounters& item, std::int64_t sign) {
  for (auto field : kCounterFields) totals.*field += sign * item.*field;
}

// A zero or negative whole gives 0, so an empty window reports rates of 0 and not NaN.
double ratio(std::int64_t amount, std::int64_t whole) { return whole > 0 ? double(amount) / double(whole) : 0; }

// The ring cost of an input's first ring record, or nullopt when it has none that reads.
std::optional<std::uint32_t> first_ring_record_cost(const params::ChainParams& params, common::ByteSpan ext) {
  // The lookup result has two levels, both tested before the double dereference. A failure at
  // either one means no ring cost, not an error for the caller.
  auto record = script::find_witness_ext_value(ext, wire::kTlvHybridRing);
  if (!record || !*record) return std::nullopt;
  auto members = wire::ring_member_count(**record);
  if (!members) return std::nullopt;
  return policy::ring_verify_cost(params, *members);
}

}  // namespace

// An input costs the maximum of its candidates, not their sum: with a base of 200,000 and a ring
// cost of 700,000 it adds 700,000 to verify.
VerifyCostApprox estimate_verify_cost_approx(const params::ChainParams& params, const wire::TxV1& tx,
                                             std::int64_t height) {
  const std::uint32_t base = policy::base_input_verify_cost();
  const bool ring_active = script::active_at(params.deploy.ring, height);
  const bool pqc_active = script::active_at(params.deploy.pqc, height);
  const crypto::SignatureScheme* pqc_scheme = crypto::find_scheme(crypto::kSchemeDilithium2);
  VerifyCostApprox total;
  for (const wire::TxIn& input : tx.tx_in) {
    std::uint32_t cost = base;
    std::uint32_t ring = 0;
    bool post_quantum = false;
    // An empty extension skips the scan and yields no types, so the input keeps the base cost. The
    // scan limits match those in build_rolling_item, so both treat the same extensions as
    // unreadable.
    auto types = input.witness_ext.empty()
                     ? common::Result<std::vector<std::uint16_t>>{}
                     : wire::cheap_check_tlv_types(input.witness_ext, params.max_witness_ext_bytes, 64);
    if (types) {
      for (std::uint16_t type : *types) {
        if (type == wire::kTlvHybridRing && ring_active) {
          if (auto ring_cost = first_ring_record_cost(params, input.witness_ext)) {
            ring = *ring_cost;
            // Since cost is raised to at least ring, an input's ring share cannot exceed its
            // verification cost.
            cost = std::max(cost, ring);
          }
        } else if (type == wire::kTlvPqcSignature && pqc_active && pqc_scheme != nullptr) {
          // Compared with the cost so far, which a ring record may already have raised. On a tie
          // the input is not marked post-quantum.
          if (pqc_scheme->verify_cost() > cost) {
            cost = pqc_scheme->verify_cost();
            post_quantum = true;
          }
        } else if (type == wire::kTlvRefusedNativePath) {
          // Clears the ring share set by earlier records but leaves cost raised: a 700,000 ring
          // input still adds 700,000 to verify and 0 to ring.
          ring = 0;
        }
      }
    }
    // An input counts for at least 1, even if the base cost is 0.
    if (cost == 0) cost = 1;
    total.verify += cost;
    // The input's whole cost goes to pqc, not just the part above the base.
    if (post_quantum) total.pqc += cost;
    total.ring += ring;
  }
  return total;
}

RollingStatsItem build_rolling_item(const params::ChainParams& params, std::int64_t height,
                                    const wire::BlockV1& block) {
  RollingStatsItem item;
  item.height = height;
  RollingCounters& c = item.counters;
  c.tx_total = std::int64_t(block.txs.size());
  for (const wire::TxV1& tx : block.txs) {
    // Skipped after tx_total was taken from the block size, so a coinbase still counts there but
    // adds no inputs and no cost.
    if (tx.is_coinbase()) continue;
    c.inputs_total += std::int64_t(tx.tx_in.size());
    bool hybrid = false;
    bool ring = false;
    for (const wire::TxIn& input : tx.tx_in) {
      if (input.witness_ext.empty()) continue;
      auto types = wire::cheap_check_tlv_types(input.witness_ext, params.max_witness_ext_bytes, 64);
      // The input is already in inputs_total, and the estimate below still charges it the base
      // cost.
      if (!types) continue;
      for (std::uint16_t type : *types) {
        if (type == wire::kTlvHybridP2PKH) {
          // Counts matching records, while the hybrid flag makes the transaction count once
          // however many it holds.
          ++c.inputs_hybrid;
          hybrid = true;
        } else if (type == wire::kTlvHybridRing || type == wire::kTlvRefusedNativePath) {
          // Both types count here, so an input carrying one of each adds 2 to ring_inputs but its
          // transaction adds 1 to ring_tx.
          ++c.ring_inputs;
          ring = true;
        }
      }
    }
    c.tx_hybrid += hybrid ? 1 : 0;
    c.ring_tx += ring ? 1 : 0;
    const VerifyCostApprox cost = estimate_verify_cost_approx(params, tx, height);
    c.verify_cost += cost.verify;
    c.pqc_cost += cost.pqc;
    c.ring_cost += cost.ring;
  }
  return item;
}

// One slot at least, because add_item uses the size as a divisor.
RollingStats::RollingStats(std::size_t window) : items_(std::max<std::size_t>(window, 1)) {}

void RollingStats::reset() {
  std::lock_guard lock(mu_);
  // Empties the slots but keeps their number, which is the modulus in add_item and the reported
  // window size.
  std::fill(items_.begin(), items_.end(), std::nullopt);
  blocks_counted_ = 0;
  start_height_ = 0;
  // Lies below height 0, so the maximum in add_item accepts a first block at height 0.
  end_height_ = -1;
  totals_ = {};
}

void RollingStats::add_item(const RollingStatsItem& item) {
  std::lock_guard lock(mu_);
  const std::int64_t window = std::int64_t(items_.size());
  std::int64_t slot_index = item.height % window;
  // The C++ remainder takes the sign of the dividend: with a window of 2016, height -1 gives -1
  // and is moved to slot 2015.
  if (slot_index < 0) slot_index += window;
  std::optional<RollingStatsItem>& slot = items_[std::size_t(slot_index)];
  if (slot) {
    // Must run before the slot is overwritten, as the old counters are needed for the subtraction.
    // Adding the same height again thus replaces its figures and leaves blocks_counted_ unchanged.
    accumulate(totals_, slot->counters, -1);
    --blocks_counted_;
  }
  slot = item;
  accumulate(totals_, item.counters, +1);
  ++blocks_counted_;
  end_height_ = std::max(end_height_, item.height);
  // The first height of a full window ending at this item, floored at 0: for height 3000 and
  // window 2016 it is 985. It is arithmetic on the height, not a search through the slots.
  start_height_ = std::max<std::int64_t>(item.height - window + 1, 0);
}

RollingStatsSnapshot RollingStats::snapshot(const params::ChainParams& params) const {
  std::lock_guard lock(mu_);
  RollingStatsSnapshot s;
  s.window_size = std::int64_t(items_.size());
  s.blocks_counted = blocks_counted_;
  s.start_height = start_height_;
  s.end_height = end_height_;
  s.tx_total = totals_.tx_total;
  s.tx_hybrid = totals_.tx_hybrid;
  // The divisor includes coinbase transactions, so a block with a coinbase and one hybrid spend
  // has a rate of 0.5.
  s.tx_hybrid_rate = ratio(totals_.tx_hybrid, totals_.tx_total);
  s.inputs_total = totals_.inputs_total;
  s.inputs_hybrid = totals_.inputs_hybrid;
  s.inputs_hybrid_rate = ratio(totals_.inputs_hybrid, totals_.inputs_total);
  s.verify_cost_total = totals_.verify_cost;
  s.pqc_cost_total = totals_.pqc_cost;
  s.pqc_cost_share = ratio(totals_.pqc_cost, totals_.verify_cost);
  s.ring_tx_total = totals_.ring_tx;
  s.ring_tx_rate = ratio(totals_.ring_tx, totals_.tx_total);
  s.ring_inputs_total = totals_.ring_inputs;
  s.ring_inputs_rate = ratio(totals_.ring_inputs, totals_.inputs_total);
  s.ring_cost_total = totals_.ring_cost;
  s.ring_cost_share = ratio(totals_.ring_cost, totals_.verify_cost);
  s.verify_cost_per_block = ratio(totals_.verify_cost, blocks_counted_);
  s.verify_budget_max = params.verify_budget_max;
  // With no blocks or a zero budget the usage stays at its default of 0. Converting the factors to
  // double first avoids integer overflow in their product.
  if (blocks_counted_ > 0 && params.verify_budget_max > 0) {
    s.verify_budget_usage = double(totals_.verify_cost) / (double(blocks_counted_) * double(params.verify_budget_max));
  }
  return s;
}

void write_json(common::JsonWriter& w, const RollingStatsSnapshot& s) {
  w.begin_object()
      .field("window_size", s.window_size)
      .field("blocks_counted", s.blocks_counted)
      .field("start_height", s.start_height)
      .field("end_height", s.end_height)
      .field("tx_total", s.tx_total)
      .field("tx_hybrid", s.tx_hybrid)
      .field("tx_hybrid_rate", s.tx_hybrid_rate)
      .field("inputs_total", s.inputs_total)
      .field("inputs_hybrid", s.inputs_hybrid)
      .field("inputs_hybrid_rate", s.inputs_hybrid_rate)
      .field("verify_cost_total", s.verify_cost_total)
      .field("pqc_cost_total", s.pqc_cost_total)
      .field("pqc_cost_share", s.pqc_cost_share)
      .field("ring_tx_total", s.ring_tx_total)
      .field("ring_tx_rate", s.ring_tx_rate)
      .field("ring_inputs_total", s.ring_inputs_total)
      .field("ring_inputs_rate", s.ring_inputs_rate)
      .field("ring_cost_total", s.ring_cost_total)
      .field("ring_cost_share", s.ring_cost_share)
      .field("verify_cost_per_block", s.verify_cost_per_block)
      .field("verify_budget_max", s.verify_budget_max)
      .field("verify_budget_usage", s.verify_budget_usage)
      .end_object();
}

}  // namespace tarvel::chain
