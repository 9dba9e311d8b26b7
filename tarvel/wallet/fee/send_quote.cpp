/*
 * Prices a send by really building it and asking the node what fee that build calls for. A given
 * fee takes one build and is quoted as it stands. An automatic fee starts at 0, and each
 * suggestion becomes the fee of the next build until a build already pays enough. Both paths fill
 * the same quote and end in with_fee, which sets fee and total together.
 */
#include "tarvel/wallet/fee/send_quote.h"

#include "tarvel/wallet/builder/amounts.h"
#include "tarvel/wallet/fee/priced_build.h"

namespace tarvel::wallet {
namespace {

void copy_weights(const AutoFeeEstimate& estimate, RingSendQuote& quote) {
  quote.vweight = estimate.vweight;
  quote.base_weight = estimate.base_weight;
  quote.ring_cost = estimate.ring_cost;
  quote.cost_to_weight = estimate.cost_to_weight;
  quote.input_count = estimate.input_count;
  quote.output_count = estimate.output_count;
  quote.ring_size = estimate.ring_size;
  quote.selection_hint = estimate.selection_hint;
  quote.vweight_reason = estimate.vweight_reason;
}

// The checked sum comes first, so a total past 64 bits gives an error and no quote instead of a
// wrapped number. An amount of 1000000 with fee 5000 gives 1005000.
common::Result<RingSendQuote> with_fee(RingSendQuote quote, std::uint64_t fee) {
  auto total = AmountSum().add(quote.amount).add(fee).total("amount and fee");
  if (!total) return common::fail(std::move(total.error()));
  quote.estimated_fee = fee;
  quote.estimated_total = *total;
  return quote;
}

}  // namespace

void write_json(common::JsonWriter& w, const RingSendQuote& q) {
  w.begin_object()
      .field("amount", q.amount)
      .field("estimated_fee", q.estimated_fee)
      .field("estimated_total", q.estimated_total)
      .field("vweight", q.vweight)
      .field_omitempty("base_weight", q.base_weight)
      .field_omitempty("ring_cost", q.ring_cost)
      .field_omitempty("cost_to_weight", q.cost_to_weight)
      .field_omitempty("input_count", q.input_count)
      .field_omitempty("output_count", q.output_count)
      .field_omitempty("ring_size", q.ring_size)
      .field_omitempty("selection_hint", q.selection_hint)
      .field_omitempty("vweight_reason", q.vweight_reason)
      .field_omitempty("memo", q.memo)
      .field("memo_bytes", q.memo_bytes)
      .field("memo_max_bytes", q.memo_max_bytes)
      .end_object();
}

common::Result<RingSendQuote> quote_murok_native_from_wallet_rpc(const rpcclient::Client* client,
                                                                 const WalletRef& wallet, std::string_view to_address,
                                                                 std::uint64_t amount, std::uint64_t fee,
                                                                 std::uint64_t max_auto_fee, double safety,
                                                                 std::string_view memo, const WalletBuilds& builds) {
  if (client == nullptr) return common::fail("nil rpc client");
  RingSendQuote quote;
  quote.amount = amount;
  quote.memo = std::string(memo);
  quote.memo_bytes = static_cast<int>(memo.size());
  TransferOrder order{.to_address = to_address, .amount = amount, .fee = fee, .memo = memo, .selected = {}};

  if (fee > 0) {
    auto priced = build_and_estimate(*client, builds, wallet, order, safety);
    if (!priced) return common::fail(std::move(priced.error()));
    copy_weights(priced->estimate, quote);
    return with_fee(std::move(quote), fee);
  }

  // Each attempt's build is released when the attempt ends, before the next one builds.
  std::uint64_t trial_fee = 0;
  // Only the order's fee changes between rounds. A different fee can change the build and with it
  // the suggestion, so each suggestion has to be tried on a build of its own.
  for (int attempt = 0; attempt < kMaxFeeAttempts; ++attempt) {
    order.fee = trial_fee;
    auto priced = build_and_estimate(*client, builds, wallet, order, safety);
    if (!priced) return common::fail(std::move(priced.error()));
    copy_weights(priced->estimate, quote);
    auto suggested = checked_auto_fee(*client, priced->estimate, safety, max_auto_fee);
    if (!suggested) return common::fail(std::move(suggested.error()));
    // The build at fee 0 is never accepted here. With suggestions 5000 then 4800, the second build
    // carries 5000, which covers 4800, so 5000 is quoted: the fee that was built, not the lower
    // suggestion.
    if (trial_fee > 0 && trial_fee >= *suggested) return with_fee(std::move(quote), trial_fee);
    trial_fee = *suggested;
  }
  // Reached when every suggestion outran its build. Builds at 0, 1000, 2000 and 3000 with
  // suggestions up to 4000 quote 4000, a fee that no build carried.
  return with_fee(std::move(quote), trial_fee);
}

}  // namespace tarvel::wallet
