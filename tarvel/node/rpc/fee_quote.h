#pragma once
// The fee rate the node quotes to wallets and the merchant service: the minimum relay rate, raised
// to the 75th percentile of the fee rates of the last ten blocks while the pool holds more than the
// next block can take, times a congestion multiplier that grows from 1 to 5 as the pools fill from
// 100 MiB to 200 MiB.
//
// Rates are base units per 4096 units of virtual weight, the unit in which the chain stores each
// block's ring fee rate and in which the pool orders transactions. Senders pay a safety margin on
// top of the quote; were the learned rate to count while every waiting transaction fits the next
// block, each block would teach the margin back and the quote would climb by it with every
// transfer, although any fee at the minimum rate is mined at once.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/json_writer.h"
#include "tarvel/state/store/db.h"

namespace tarvel::rpc {

struct FeeQuote {
  std::int64_t min_relay_per_kb = 0;
  std::int64_t target_p75_per_kb = 0;  // 0 without samples
  std::int64_t mempool_bytes = 0;
  double congestion_mult = 1;  // 1..5
  std::int64_t final_per_kb = 0;
  bool operator==(const FeeQuote&) const = default;
};
// {"min_relay_per_kb","target_p75_per_kb","mempool_bytes","congestion_mult","final_per_kb"}.
void write_json(common::JsonWriter& writer, const FeeQuote& quote);

inline constexpr std::uint64_t kCongestionFloorBytes = 104'857'600;  // 100 MiB: multiplier 1 up to here
inline constexpr std::uint64_t kCongestionCeilBytes = 209'715'200;   // 200 MiB: multiplier 5 from here

// What the quote is made of.
struct FeeQuoteInputs {
  std::optional<std::uint64_t> min_relay_fee_rate{};  // per 1000 weight units; nullopt without parameters
  std::vector<std::int64_t> samples{};              // positive block fee rates, any order
  std::uint32_t transparent_pool_weight = 0;
  std::uint64_t native_pool_bytes = 0;
  bool pool_beyond_next_block = false;  // the pool holds more than the next block can take
};

// The minimum is rate × 4096 / 1000 cut toward zero; the target the sample at index
// floor(0.75 (n−1)) in ascending order (reported whether or not it counts); the pool bytes
// (transparent weight + 3) / 4 in 32-bit arithmetic plus the native bytes; the final rate
// max(minimum, target when the pool is beyond the next block) × multiplier with the fraction cut
// off, never below the minimum. Integer sums wrap as the stored widths do.
FeeQuote compute_fee_quote(const FeeQuoteInputs& inputs);

// The stored fee rates of heights tip, tip−1, …, tip−9 (those not negative): for each height the
// block's rate, then its ring payload's per virtual weight, each kept when it is exactly 8 bytes
// (signed little-endian) and positive; absent values, other lengths and read errors are passed
// over, and so are ring rates recorded per byte by earlier versions. At most 20; none for a
// negative tip.
std::vector<std::int64_t> fee_rate_samples(const store::DB& db, std::int64_t tip_height);

}  // namespace tarvel::rpc
