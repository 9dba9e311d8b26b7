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
// input over 64 members with two outputs costs 133. Error: "nil tx".
[[nodiscard]] common::Result<std::uint64_t> compute_ring_cost(const muroknative::MurokNativeTxV1* tx);

// Asks the node for its estimate ("estimatefee") and prices `tx` with `safety` (<= 0: 1.1).
// Errors: "nil rpc client", "nil tx", the node's errors unchanged.
[[nodiscard]] common::Result<AutoFeeEstimate> estimate_auto_fee_for_tx_detailed(
    const rpcclient::Client* client, const muroknative::MurokNativeTxV1* tx, double safety);

struct SaneFee {
  std::uint64_t fee = 0;
  bool replaced = false;  // the suggestion was cut back to the minimum-relay floor
};

// The suggestion `suggested` for a transaction of `vweight`, checked against a fresh node estimate.
// When the node reports an empty memory pool while its final or 75th-percentile rate exceeds
// max(50 × min rate, 204,800) per 4096 weight, a suggestion above the minimum-relay fee (the min
// rate, 4096 when the node gives none, priced with `safety`) is cut back to that fee. A suggestion
// of 0 stays 0.
SaneFee sane_suggested_auto_fee_local(std::uint64_t suggested, std::uint64_t vweight, double safety,
                                      const rpcclient::EstimateFeeResult& fresh);

}  // namespace tarvel::wallet
