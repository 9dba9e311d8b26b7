#pragma once
// What the outgoing-transfer workflow says and knows about fees: amounts written as TVL for
// explanations, and the fees of a merchant's recent transfers, whose median the automatic fee's
// sanity check (wallet/fee/auto_fee.h) compares a suggestion against. The readers of the wallet's
// error texts are wallet/fee/fee_texts.h. Nothing here keeps state.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json_writer.h"
#include "tarvel/merchant/records.h"

namespace tarvel::merchant {

class Store;

// `amount` base units as TVL with at most eight decimals and no trailing zeros: 150000000 is
// "1.5 TVL", 1 is "0.00000001 TVL", 0 is "0 TVL". Goes through a double, so amounts beyond 2^53
// base units are rounded.
std::string tvl_value_string(std::uint64_t amount);

// The fees of the transfers that paid one: a fee above 0 and the state stored exactly as
// "confirmed", "pending" or "sending".
struct FeeStats {
  std::int64_t sample_size = 0;
  std::uint64_t min_fee = 0;
  std::uint64_t median_fee = 0;  // the middle fee, or the truncated mean of the two middle ones
  std::uint64_t max_fee = 0;
};

// None when no transfer qualifies.
std::optional<FeeStats> fee_stats_for_merchant(std::span<const Transfer> transfers);
// Over every transfer of the merchant; none also when the store cannot list them, so callers go on
// without a median.
std::optional<FeeStats> build_recent_fee_stats(Store& store, std::string_view merchant_id);

// {"sample_size":..,"min_fee":..,"median_fee":..,"max_fee":..} in that order.
void write_json(common::JsonWriter& writer, const FeeStats& stats);

}  // namespace tarvel::merchant
