/*
 * Turns a node's fee estimate and a transaction's virtual weight into a whole fee, scaled by a
 * safety factor and clamped to the unsigned range.
 */
#include "tarvel/node/rpcclient/suggested_fee.h"

#include <cmath>
#include <limits>

namespace tarvel::rpcclient {

double effective_fee_safety(double safety) { return safety > 0 ? safety : kDefaultFeeSafety; }

std::uint64_t ceil_to_u64(double value) {
  constexpr double kBeyondUint64 = 18446744073709551616.0;  // 2^64, exact in a double
  const double up = std::ceil(value);
  // Written as a negation so that NaN also ends here; converting it to an integer would be
  // undefined.
  if (!(up > 0)) return 0;
  if (up >= kBeyondUint64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(up);
}

std::uint64_t suggested_fee_from_vweight(const EstimateFeeResult& estimate, std::uint64_t vweight, double safety) {
  safety = effective_fee_safety(safety);
  const std::int64_t per_kb = estimate.fee_per_kb > 0 ? estimate.fee_per_kb : estimate.fee_quote.final_per_kb;
  if (per_kb > 0) {
    // Rate 1000, vweight 2049 and safety 1.5 give 750.37, so 751.
    return ceil_to_u64(static_cast<double>(per_kb) * static_cast<double>(vweight) / 4096.0 * safety);
  }
  if (estimate.min_relay_feerate > 0) {
    // Rounded up before the safety factor: 1.001 becomes 2, and 1.5 times that is 3, not 2.
    const double relay_fee =
        std::ceil(static_cast<double>(vweight) * static_cast<double>(estimate.min_relay_feerate) / 1000.0);
    return ceil_to_u64(relay_fee * safety);
  }
  return 0;
}

}  // namespace tarvel::rpcclient
