#pragma once
// The companion's fee rule. A transfer has one real input and two outputs; before it is built its
// fee is estimated from that shape as the larger of a shape fee and a relay floor over an estimated
// virtual weight, and once built it is measured by its real weight.
//
//   shape fee      4096 + 1024 × inputs + 512 × outputs + 8 × memo bytes
//   vweight        4096 × i + 2048 × o + memo bytes + 200 × (6400 × i + 1000 × o) + 5,019,200,
//                  with i and o the counts raised to at least 1
//   relay floor    ⌈⌈vweight × rate ÷ 1000⌉ × 110 ÷ 100⌉, in unsigned 64-bit integers, at the
//                  parameter set's minimum relay rate (1000 when it has none)
//
// The shape fee uses the counts given, the weight the counts raised to 1: a quote without input
// costs 1024 less by shape and weighs the same. Pure apart from reading the parameter set afresh
// on each call; thread-safe.

#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.h"
#include "tarvel/protocol/muroknative/tx_types.h"
#include "tarvel/state/mempool/tx_cost.h"
#include "tarvel/state/murokconsensus/tx_checks.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::companion {

// An amount whose sum with its fee passes 2^64 − 1: a wrapped sum would quote a huge amount as a
// small one that the wallet can pay.
inline constexpr common::Sentinel kAmountTooLargeError{"amount too large"};

inline constexpr std::uint64_t kFallbackRelayFeeRate = 1000;  // per 1000 weight units

// The shape fee's parts, in base units.
inline constexpr std::uint64_t kShapeBase = 4096;
inline constexpr std::uint64_t kShapePerInput = 1024;
inline constexpr std::uint64_t kShapePerOutput = 512;
inline constexpr std::uint64_t kShapePerMemoByte = 8;

struct ClientFeeQuote {
  std::uint64_t estimated_fee = 0;  // max(dynamic_shape_fee, relay_floor_fee)
  std::uint64_t need = 0;           // amount + estimated_fee; 0 in a bare shape quote
  std::uint64_t dynamic_shape_fee = 0;
  std::uint64_t relay_floor_fee = 0;
  std::uint64_t node_min_relay_fee_rate = 0;
  std::uint64_t input_count = 0;  // the counts given, those below 0 taken as 0
  std::uint64_t output_count = 0;
  std::uint64_t memo_bytes = 0;
  // Figures for pages only; neither fee nor weight is computed from them.
  std::uint64_t base_weight = 800;
  std::uint64_t ring_cost = 0;    // 1200 × inputs
  std::uint64_t output_cost = 0;  // 400 × outputs
  std::uint64_t memo_cost = 0;    // 4 × memo bytes
  std::uint64_t vweight = 0;
  std::uint64_t policy_max_vweight = 0;   // kHardTxVWeight
  std::uint64_t policy_soft_vweight = 0;  // kSoftTxVWeight
  bool exceeds_max_auto_fee = false;
};
// The safety margin of the relay floor as pages read it.
inline constexpr std::string_view kRelayFeeSafety = "1.10";

// ⌈a ÷ b⌉; 0 for a = 0. REQUIRES: b > 0.
constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a == 0 ? 0 : (a - 1) / b + 1; }

// The parameter set's minimum relay fee rate, or kFallbackRelayFeeRate when it has none.
std::uint64_t min_relay_fee_rate();
std::uint64_t estimated_relay_vweight(std::int64_t inputs, std::int64_t outputs, std::int64_t memo_bytes);
// The relay floor over `vweight` at `rate`.
std::uint64_t relay_floor_fee(std::uint64_t vweight, std::uint64_t rate);

// The estimate for a shape, with need 0 and no fee cap.
ClientFeeQuote fee_quote_for_shape(std::int64_t inputs, std::int64_t outputs, std::int64_t memo_bytes);

// The estimate of a one-input, two-output transfer of `amount` with `memo`: one input when there
// is a candidate, none otherwise; exceeds_max_auto_fee when `fee_cap` is not 0 and the fee is above
// it. Error: kAmountTooLargeError when amount + fee passes 2^64 − 1.
[[nodiscard]] common::Result<ClientFeeQuote> single_input_fee_quote(std::span<const wallet::OwnedOutput> candidates,
                                                                    std::uint64_t amount, std::uint64_t fee_cap,
                                                                    std::string_view memo);

// The largest amount among `outputs`; 0 for none.
std::uint64_t max_output_amount(std::span<const wallet::OwnedOutput> outputs);
// The sum of the amounts of `outputs`, saturating at 2^64 − 1: a balance compared with a need is
// then never taken for less than it is.
std::uint64_t total_amount(std::span<const wallet::OwnedOutput> outputs);

// What a built transaction must pay to be relayed.
struct TxRelayFee {
  std::uint64_t fee = 0;
  std::uint64_t vweight = 0;  // cost total × 200 + full length (counted up to 2^32 − 1)
  mempool::TxCost cost{};
};

// The relay floor over the transaction's real weight, its cost priced by `v3_cost` (the chain's,
// by default). Errors: "nil tx", compute_tx_cost's, and "policy_vweight: tx vweight too high
// (vweight=%d max=25000000)" above kHardTxVWeight.
[[nodiscard]] common::Result<TxRelayFee> required_relay_fee_for_tx(
    const muroknative::MurokNativeTxV1* tx, const mempool::V3CostFn& v3_cost = murokconsensus::cost);

}  // namespace tarvel::companion
