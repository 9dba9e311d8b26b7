#pragma once
// The texts in which the wallet reports a coin-selection shortfall, a fee above the caller's cap and
// a transfer above the node's weight policy, with the readers that take the numbers back out of
// them. Callers that only see an error's text (the merchant service's quotes, sends and
// preparation) recover the figures here, so each layout and its reader live side by side and
// cannot drift apart. Nothing here keeps state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tarvel::wallet {

// "auto fee %d exceeds max-auto-fee %d"
common::Error auto_fee_exceeds_cap(std::uint64_t fee, std::uint64_t cap);
// "policy_vweight: tx vweight too high (vweight=%d max=%d inputs=%d strategy=%s)"
common::Error policy_vweight_too_high(std::uint64_t vweight, std::uint64_t max, std::uint64_t inputs,
                                      std::string_view strategy);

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
struct PolicyVWeight {
  std::uint64_t vweight = 0;
  std::uint64_t max = 0;
  std::uint64_t inputs = 0;
};

// Each reader takes the leftmost match of its pattern anywhere in `text` (the wallet's message may
// be wrapped in a longer error) and gives nothing when there is none or a number exceeds 64 bits:
//   need=(\d+)\s+have=(\d+)
//   auto fee (\d+) exceeds max-auto-fee (\d+)
//   vweight=(\d+)\s+max=(\d+)\s+inputs=(\d+)
// \s is a blank, tab, line feed, carriage return, form feed or vertical tab.
[[nodiscard]] std::optional<NeedHave> parse_need_have(std::string_view text);
[[nodiscard]] std::optional<AutoFeeExceeded> parse_auto_fee_exceeded(std::string_view text);
[[nodiscard]] std::optional<PolicyVWeight> parse_policy_vweight(std::string_view text);

}  // namespace tarvel::wallet
