#pragma once
// The automatic fee of a built Murok-native transfer: its virtual weight (serialised size plus its
// ring verification cost scaled to weight by the node's policy) priced at the node's current rates,
// and the sanity floor that cuts back a suggestion the node inflated while its memory pool is empty.
//
// Weights, costs and fees are unsigned 64-bit and wrap as such; fees are computed in double
// precision and rounded up (rpcclient/suggested_fee.h). Nothing here keeps state.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/protocol/muroknative/tx_types.h"

namespace tarvel::wallet {

inline constexpr std::string_view kSingleInputSelectionHint = "csprng-weighted-single-input-with-change-padding-cr5f";

// What the fee of one transaction is made of.
struct AutoFeeEstimate {
  std::uint64_t fee = 0;                 // suggested fee in base units
  std::uint64_t vweight = 0;             // base_weight + ring_cost × cost_to_weight
  std::uint64_t policy_max_vweight = 0;  // the node's "max_tx_vweight"
  std::uint64_t base_weight = 0;         // length of the full serialisation, at most 2^32 − 1
  std::uint64_t ring_cost = 0;
  std::uint64_t cost_to_weight = 0;      // the node's "cost_to_weight"
  int input_count = 0;
  int output_count = 0;
  int ring_size = 0;  // ring members of the first input; 0 without inputs
  std::string selection_hint;
  // "base_weight=%d + ring_cost=%d * cost_to_weight=%d (inputs=%d outputs=%d ring_size=%d)"
  std::string vweight_reason;
};

// The verification cost of the transaction's rings under the native back end's costs: per input
// its ring size plus max(ring size, 1), then max(outputs, 1), then max(inputs + outputs, 1). One
// input over 64 members with two outputs costs 133. A version-3 transaction costs what the node's
// memory pool charges for its artifact (murokconsensus::cost). Errors: "nil tx", "bad murok cost"
// (a version-3 artifact that does not parse).
[[nodiscard]] common::Result<std::uint64_t> compute_ring_cost(const muroknative::MurokNativeTxV1* tx);

// Asks the node for its estimate ("estimatefee") and prices `tx` with `safety` (<= 0: 1.1).
// Errors: "nil rpc client", "nil tx", the node's errors unchanged.
[[nodiscard]] common::Result<AutoFeeEstimate> estimate_auto_fee_for_tx_detailed(
    const rpcclient::Client* client, const muroknative::MurokNativeTxV1* tx, double safety);

// The node's minimum relay rate per 4096 weight ("min_relay_per_kb"), 4096 when it gives none.
std::int64_t relay_floor_per_kb(const rpcclient::EstimateFeeResult& estimate);

// Whether the node reports an empty memory pool while its final or 75th-percentile rate exceeds
// max(50 × relay_floor_per_kb, 204,800): rates no recent traffic explains.
bool empty_pool_rates_inflated(const rpcclient::EstimateFeeResult& estimate);

// ceil(relay_floor_per_kb × vweight ÷ 4096 × safety) in doubles, left to right (`safety` <= 0:
// 1.1). Weight 4096 at the default floor costs 4506.
std::uint64_t sane_relay_floor_fee(std::uint64_t vweight, double safety, const rpcclient::EstimateFeeResult& estimate);

struct SaneFee {
  std::uint64_t fee = 0;
  bool replaced = false;  // the suggestion was cut back to the minimum-relay floor
};

// The suggestion `suggested` for a transaction of `vweight`, checked against a fresh node estimate.
// When the rates are inflated (empty_pool_rates_inflated), a suggestion above the relay floor fee
// is cut back to that fee. A suggestion of 0 stays 0.
SaneFee sane_suggested_auto_fee_local(std::uint64_t suggested, std::uint64_t vweight, double safety,
                                      const rpcclient::EstimateFeeResult& fresh);

// The sanity check of a caller that also knows the median fee of its recent transfers (0: none).
// Besides inflated rates, a raw fee above 20 × median (saturating) is an anomaly; then the fee falls
// back to the relay floor fee, or to 2 × median (saturating) when that is larger, never above `raw`.
struct CheckedAutoFee {
  std::uint64_t fee = 0;       // the fee to use
  std::uint64_t fallback = 0;  // the sane fee when it replaced the raw one, else 0
  std::string warning{};       // "auto-fee anomaly: raw %d fell back to sane %d", or empty
  bool applied = false;
};
CheckedAutoFee sane_suggested_auto_fee(std::uint64_t raw, std::uint64_t vweight, std::uint64_t median_fee,
                                       double safety, const rpcclient::EstimateFeeResult& estimate);

}  // namespace tarvel::wallet
