#pragma once
// The texts in which the wallet reports a coin-selection shortfall, a fee above the caller's cap and
// a transfer above the node's weight policy. The weight refusal is made from its figures where a
// builder refuses, its text written here in every wording and its error marked, so that callers
// ask policy_vweight_of for the figures and never search the words. The shortfall and fee-cap
// texts come with readers that take the numbers back out of them (the merchant service's quotes),
// each layout beside its reader so they cannot drift apart. Nothing here keeps state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvel::wallet {

// "auto fee %d exceeds max-auto-fee %d"
common::Error auto_fee_exceeds_cap(std::uint64_t fee, std::uint64_t cap);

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

// The weight refusal of `refused`, worded as asked (`strategy` only with_strategy), marked as one.
common::Error policy_vweight_too_high(const PolicyVWeight& refused, VWeightWording wording,
                                      std::string_view strategy = {});
// The figures of the weight refusal that `error` is or wraps; nullopt for any other error, the
// same words made elsewhere included. The bare wording names no inputs (0).
[[nodiscard]] std::optional<PolicyVWeight> policy_vweight_of(const common::Error& error);

// One unsigned decimal integer at the start of `text` once surrounding white space is trimmed;
// what follows the digits is ignored. Errors: no digit at the start, a value above 2^64 − 1.
[[nodiscard]] common::Result<std::uint64_t> parse_u64(std::string_view text);

struct NeedHave {
  std::uint64_t need = 0;
  std::uint64_t have = 0;
};
struct AutoFeeExceeded {
  std::uint64_t fee = 0;
  std::uint64_t cap = 0;
};
// Each reader takes the leftmost match of its pattern anywhere in `text` (the wallet's message may
// be wrapped in a longer error) and gives nothing when there is none or a number exceeds 64 bits:
//   need=(\d+)\s+have=(\d+)
//   auto fee (\d+) exceeds max-auto-fee (\d+)
// \s is a blank, tab, line feed, carriage return, form feed or vertical tab.
[[nodiscard]] std::optional<NeedHave> parse_need_have(std::string_view text);
[[nodiscard]] std::optional<AutoFeeExceeded> parse_auto_fee_exceeded(std::string_view text);

}  // namespace tarvel::wallet
