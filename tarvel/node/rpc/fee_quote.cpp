/*
 * Computes a fee quote from plain inputs and collects the block fee rates that serve as its
 * samples. The calculation touches no store or pool, so callers gather the inputs first. Integer
 * and floating-point steps are mixed on purpose of the exact result, and their order decides where
 * fractions are cut.
 */
#include "tarvel/node/rpc/fee_quote.h"

#include <algorithm>

#include "common/bytes.h"
#include "tarvel/state/dbkeys/keys.h"

namespace tarvel::rpc {

void write_json(common::JsonWriter& writer, const FeeQuote& quote) {
  writer.begin_object()
      .field("min_relay_per_kb", quote.min_relay_per_kb)
      .field("target_p75_per_kb", quote.target_p75_per_kb)
      .field("mempool_bytes", quote.mempool_bytes)
      .field("congestion_mult", quote.congestion_mult)
      .field("final_per_kb", quote.final_per_kb)
      .end_object();
}

FeeQuote compute_fee_quote(const FeeQuoteInputs& inputs) {
  FeeQuote quote;
  if (inputs.min_relay_fee_rate) {
    // Multiplying before dividing keeps the precision: 100 × 4096 / 1000 gives 409.
    quote.min_relay_per_kb = static_cast<std::int64_t>(*inputs.min_relay_fee_rate * 4096u) / 1000;
  }
  if (!inputs.samples.empty()) {
    std::vector<std::int64_t> sorted = inputs.samples;
    std::ranges::sort(sorted);
    // Needs at least one sample, or the size minus one would wrap. For 20 samples 0.75 × 19 =
    // 14.25 picks index 14.
    const auto index = static_cast<std::size_t>(0.75 * static_cast<double>(sorted.size() - 1));
    quote.target_p75_per_kb = sorted[index];
  }
  const std::uint32_t transparent_bytes = (inputs.transparent_pool_weight + 3u) / 4u;
  const std::uint64_t bytes = transparent_bytes + inputs.native_pool_bytes;
  quote.mempool_bytes = static_cast<std::int64_t>(bytes);
  if (bytes <= kCongestionFloorBytes) {
    quote.congestion_mult = 1;
  } else if (bytes < kCongestionCeilBytes) {
    constexpr auto kSpan = static_cast<double>(kCongestionCeilBytes - kCongestionFloorBytes);
    // Halfway, at 150 MiB, this gives 1 + 4 × 0.5 = 3.
    quote.congestion_mult = 1 + 4 * static_cast<double>(bytes - kCongestionFloorBytes) / kSpan;
  } else {
    quote.congestion_mult = 5;
  }
  const std::int64_t learned = inputs.pool_beyond_next_block ? quote.target_p75_per_kb : 0;
  const std::int64_t base = std::max(quote.min_relay_per_kb, learned);
  quote.final_per_kb = static_cast<std::int64_t>(static_cast<double>(base) * quote.congestion_mult);
  // The trip through double can round a very large rate down, so the minimum is applied again.
  quote.final_per_kb = std::max(quote.final_per_kb, quote.min_relay_per_kb);
  return quote;
}

std::vector<std::int64_t> fee_rate_samples(const store::DB& db, std::int64_t tip_height) {
  std::vector<std::int64_t> samples;
  const auto keep = [&](const common::Bytes& key) {
    auto value = db.get(key);
    if (!value || !*value || (*value)->size() != 8) return;
    // Stored values with the top bit set become negative here and are dropped below.
    const auto rate = static_cast<std::int64_t>(common::load_le64((*value)->data()));
    if (rate > 0) samples.push_back(rate);
  };
  // Near the start of the chain the loop stops at height 0; a negative tip never enters it.
  for (std::int64_t height = tip_height; height >= 0 && height > tip_height - 10; --height) {
    keep(dbkeys::fee_rate_height(height));
    keep(dbkeys::ring_vweight_fee_rate_height(height));
  }
  return samples;
}

}  // namespace tarvel::rpc
