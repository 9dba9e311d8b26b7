/*
 * Formats amounts as TVL text and summarises the fees a merchant's transfers paid.
 * build_recent_fee_stats lists the transfers from the store and hands them to
 * fee_stats_for_merchant, which filters and sorts the fees and reads the figures by position.
 * write_json writes such a result out as one object.
 */
#include "tarvel/merchant/payments/fee_sanity.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "tarvel/merchant/store/transfers.h"

namespace tarvel::merchant {

std::string tvl_value_string(std::uint64_t amount) {
  const std::string fixed = fmt::format("{:.8f}", static_cast<double>(amount) / 100'000'000.0);
  // Eight fixed decimals guarantee a point, where the zero trimming stops: 1000000000 goes from
  // "10.00000000" through "10." to "10", keeping its own zero.
  std::string_view text = fixed;
  while (text.ends_with('0')) text.remove_suffix(1);
  if (text.ends_with('.')) text.remove_suffix(1);
  return fmt::format("{} TVL", text.empty() ? std::string_view("0") : text);
}

std::optional<FeeStats> fee_stats_for_merchant(std::span<const Transfer> transfers) {
  std::vector<std::uint64_t> fees;
  for (const Transfer& transfer : transfers) {
    // Compared as stored: a state in any other spelling is not one of these.
    const bool paid = transfer.state == "confirmed" || transfer.state == "pending" || transfer.state == "sending";
    if (transfer.fee != 0 && paid) fees.push_back(transfer.fee);
  }
  if (fees.empty()) return std::nullopt;
  std::ranges::sort(fees);
  // At least one fee is left here, so front and back exist; for n = 4 the middle fees sit at
  // indexes 2 and 1.
  const std::size_t n = fees.size();
  // The two middle fees' sum wraps in 64 bits, as the figures shown so far have.
  const std::uint64_t median = n % 2 == 1 ? fees[n / 2] : (fees[n / 2] + fees[n / 2 - 1]) >> 1;
  return FeeStats{.sample_size = static_cast<std::int64_t>(n),
                  .min_fee = fees.front(),
                  .median_fee = median,
                  .max_fee = fees.back()};
}

std::optional<FeeStats> build_recent_fee_stats(Store& store, std::string_view merchant_id) {
  auto transfers = list_transfers(store, merchant_id);
  if (!transfers) return std::nullopt;
  return fee_stats_for_merchant(*transfers);
}

void write_json(common::JsonWriter& writer, const FeeStats& stats) {
  writer.begin_object()
      .field("sample_size", stats.sample_size)
      .field("min_fee", stats.min_fee)
      .field("median_fee", stats.median_fee)
      .field("max_fee", stats.max_fee)
      .end_object();
}

}  // namespace tarvel::merchant
