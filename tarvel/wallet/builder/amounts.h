#pragma once
// Sums of amounts in base units. An amount is an unsigned 64-bit number, and so is every total the
// wallet pays or reports: a total that does not fit is refused, never wrapped, because a wrapped
// total looks like a small and valid one.

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace tarvel::wallet {

// Wrapped as "amount overflow: <what> exceed 18446744073709551615".
inline constexpr common::Sentinel kAmountOverflowError{"amount overflow"};

// A running total of amounts that remembers whether it ever passed 2^64 − 1.
class AmountSum {
 public:
  AmountSum& add(std::uint64_t amount);
  // The total. Error: "<kAmountOverflowError>: <what> exceed 18446744073709551615", `what` naming
  // the summed amounts in the plural ("recipients and fee").
  [[nodiscard]] common::Result<std::uint64_t> total(std::string_view what) const;

 private:
  std::uint64_t total_ = 0;
  bool overflowed_ = false;
};

// a + b, or 2^64 − 1 when that does not fit: for search bounds, scores and the totals a quote shows,
// where "at least this much" is all a comparison or a reader needs (a wrapped total would read as
// covered). Never for an amount that is paid.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

}  // namespace tarvel::wallet
