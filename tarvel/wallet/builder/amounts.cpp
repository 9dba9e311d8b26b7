/*
 * Adds unsigned amounts with overflow detection, either refusing the total or capping it.
 */
#include "tarvel/wallet/builder/amounts.h"

#include <limits>

namespace tarvel::wallet {

AmountSum& AmountSum::add(std::uint64_t amount) {
  // The flag is tested first, so after one overflow nothing more is added and a later small amount
  // cannot clear it. The wrapped total_ stays hidden behind total().
  overflowed_ = overflowed_ || __builtin_add_overflow(total_, amount, &total_);
  return *this;
}

common::Result<std::uint64_t> AmountSum::total(std::string_view what) const {
  if (overflowed_) {
    return common::fail(common::Error::with_cause(
        fmt::format("{}: {} exceed {}", kAmountOverflowError.text(), what, std::numeric_limits<std::uint64_t>::max()),
        kAmountOverflowError));
  }
  return total_;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace tarvel::wallet
