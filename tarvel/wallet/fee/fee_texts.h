#pragma once
// The refusals in which the wallet reports a fee above the caller's cap and a transfer above the
// node's weight policy. Each is made from its figures where a builder refuses, its text written
// here, and carries those figures as a value of the error (common::ValueMark), so that callers ask
// auto_fee_exceeded_of and policy_vweight_of for them and never read the words. Nothing here keeps
// state.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace tarvel::wallet {

// A fee the wallet would pay and the caller's cap below it.
struct AutoFeeExceeded {
  std::uint64_t fee = 0;
  std::uint64_t cap = 0;

  bool operator==(const AutoFeeExceeded&) const = default;
};

// "auto fee %d exceeds max-auto-fee %d", carrying its figures.
common::Error auto_fee_exceeds_cap(std::uint64_t fee, std::uint64_t cap);
// The figures of the fee-cap refusal that `error` is or wraps; nullopt for any other error, the same
// words made elsewhere included.
[[nodiscard]] std::optional<AutoFeeExceeded> auto_fee_exceeded_of(const common::Error& error);

// A transfer over the node's weight policy: its virtual weight, the cap it exceeds and the inputs
// it spends (0 where the refusal does not count them).
struct PolicyVWeight {
  std::uint64_t vweight = 0;
  std::uint64_t max = 0;
  std::uint64_t inputs = 0;

  bool operator==(const PolicyVWeight&) const = default;
};

// How a builder words the weight refusal, each as its callers have always read it:
//   with_strategy  "policy_vweight: tx vweight too high (vweight=%d max=%d inputs=%d strategy=%s)"
//                  (the wallet's builds and preparation)
//   with_inputs    "policy_vweight: tx vweight too high (vweight=%d max=%d inputs=%d)"
//   hard_max       "policy_vweight: tx vweight too high (vweight=%d hard_max=%d inputs=%d)"
//   bare           "policy_vweight: tx vweight too high (vweight=%d max=%d)"
enum class VWeightWording { with_strategy, with_inputs, hard_max, bare };

// The weight refusal of `refused`, worded as asked (`strategy` only with_strategy), carrying its
// figures (inputs 0 in the bare wording, which counts none).
common::Error policy_vweight_too_high(const PolicyVWeight& refused, VWeightWording wording,
                                      std::string_view strategy = {});
// The figures of the weight refusal that `error` is or wraps; nullopt for any other error, the
// same words made elsewhere included.
[[nodiscard]] std::optional<PolicyVWeight> policy_vweight_of(const common::Error& error);

}  // namespace tarvel::wallet
