/*
 * Exercises the fee computed from a node's estimate, a virtual weight and a safety factor, and the
 * rounding of a double up to an unsigned 64-bit integer. The first test runs a table through the
 * choice of rate, the fallback safety and saturation; the second pins the rounding at both ends of
 * the range.
 */
#include "tarvel/node/rpcclient/suggested_fee.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarvel::rpcclient {
namespace {

EstimateFeeResult rates(std::int64_t fee_per_kb, std::int64_t final_per_kb, std::uint64_t min_relay_feerate) {
  EstimateFeeResult estimate;
  estimate.fee_per_kb = fee_per_kb;
  estimate.fee_quote.final_per_kb = final_per_kb;
  estimate.min_relay_feerate = min_relay_feerate;
  return estimate;
}

// Expected values come from scripts/gen_fee_vectors.py --fees (Python floats are the same doubles);
// 56,600 × 1.1 is 62260.00000000001 in double precision, so that fee is 62,261.
TEST(SuggestedFee, PricesTheVirtualWeight) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* name;
    EstimateFeeResult estimate;
    std::uint64_t vweight;
    double safety;
    std::uint64_t fee;
  } cases[] = {
      {"final rate when fee_per_kb is 0", rates(0, 4096, 0), 4096, 1.1, 4506},
      {"fee_per_kb wins over the final rate", rates(2048, 9999, 1000), 4096, 1.0, 2048},
      {"negative fee_per_kb falls back to the final rate", rates(-5, 4096, 0), 4097, 1.1, 4507},
      {"fraction of a kB rounds up", rates(1000, 0, 0), 3000, 1.1, 806},
      {"safety 0 acts as 1.1", rates(0, 4096, 0), 4096, 0.0, 4506},
      {"negative safety acts as 1.1", rates(0, 4096, 0), 4096, -3.0, 4506},
      {"NaN safety acts as 1.1", rates(0, 4096, 0), 4096, std::nan(""), 4506},
      {"min relay path: ceil(vweight × 1.1)", rates(0, 0, 1000), 56600, 1.1, 62261},
      {"min relay path rounds the relay fee up before the safety", rates(0, 0, 1500), 1001, 2.0, 3004},
      {"no rate at all", rates(0, 0, 0), 56600, 1.1, 0},
      {"zero weight", rates(4096, 0, 0), 0, 1.1, 0},
      {"beyond 2^64 saturates", rates(std::numeric_limits<std::int64_t>::max(), 0, 0), kMax, 1.1, kMax},
  };
  // The rows also fix where rounding happens. On the per-kB path 1000 × 3000 / 4096 = 732.42 goes
  // unrounded into × 1.1, giving 805.66 and so 806; rounding first would give 807. The relay path
  // does round first: 1500 × 1001 / 1000 = 1501.5 becomes 1502, doubled to 3004 rather than 3003.
  for (const auto& c : cases) {
    EXPECT_EQ(suggested_fee_from_vweight(c.estimate, c.vweight, c.safety), c.fee) << c.name;
  }
}

TEST(SuggestedFee, CeilToUnsignedClampsBothEnds) {
  EXPECT_EQ(ceil_to_u64(-1.5), 0u);
  EXPECT_EQ(ceil_to_u64(std::nan("")), 0u);
  EXPECT_EQ(ceil_to_u64(0.25), 1u);
  EXPECT_EQ(ceil_to_u64(9007199254740992.0), 9007199254740992u);
  // 2^64 is the first double past the range, where a plain cast would be undefined.
  EXPECT_EQ(ceil_to_u64(18446744073709551616.0), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(ceil_to_u64(INFINITY), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace tarvel::rpcclient
