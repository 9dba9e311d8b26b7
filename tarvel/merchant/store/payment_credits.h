#pragma once
// Payment credits: the outputs credited to payment intents, at most one credit per output and
// merchant (the unique indexes `uniq_payment_credit_output` and `uniq_payment_credit_global_output`
// drop a second one without error), written by two ways in:
// - the wallet-level scan, which credits each unspent, non-change output of the intent's wallet;
// - the address-level report of the trusted local scanner, one output received on the intent's own
//   address (its pool assignment, else its address), kept also as a scanner output row.
// Every credit pass appends a reconciliation (the sum against the intent's amount: "partial",
// "exact" or "overpaid", with the signed difference) and an event of the intent; both only
// accumulate. A pass is one transaction: its credits, reconciliation and event are stored together
// or, with its error, not at all.
//
// Sums are added in checked arithmetic and saturate at the largest storable amount (2^63-1), so a
// sum that SQL's SUM could not hold reads as "very large", never as 0.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/store/store.h"
#include "tarvel/wallet/store/sqlite_store.h"

namespace tarvel::merchant {

// The metric an intent on a pool address sets when a wallet-level scan skips it.
inline constexpr std::string_view kPoolRequiresIndexMetric = "tarvel_payment_credit_address_pool_requires_index_total";

// The sum of the intent's "credited" credits; 0 when it has none or they cannot be read.
std::uint64_t sum_payment_credits(Db db, std::string_view intent_id);

// Credits the outputs of a wallet-level scan to the intent and returns its credited sum. No intent:
// 0. An intent on a pool address takes no wallet-level credit: it sets kPoolRequiresIndexMetric to 1
// and answers its sum. Otherwise each output not spent, not change and above 0 is credited (txid as
// lower-case hex) unless credited before; when the sum is above 0 a reconciliation and a
// "credited_outputs_scanned" event follow, on every call. Errors: the database's (nothing written).
[[nodiscard]] common::Result<std::uint64_t> record_payment_output_credits(Db db, const PaymentIntent* intent,
                                                                          std::span<const wallet::OwnedOutput> outputs);

// One output that the trusted local scanner saw arrive on a receive address.
struct ScannerOutputReport {
  std::string_view receive_address{};
  std::int64_t subaddress_index = 0;
  std::string_view txid{};
  std::uint64_t gidx = 0;
  std::uint64_t amount = 0;
};

// The intent's credited sum after a report, or the report's refusal (with the sum so far where the
// address did not match; with 0 after a database error).
struct AddressLevelCredit {
  std::uint64_t credited = 0;
  std::optional<common::Error> error{};
};

// Records the report for the intent: address and txid trimmed; the address must be the intent's
// active pool assignment, else its own non-blank address (exactly, with case), else any; then the
// scanner output row and the credit (each ignored when the output was reported before), a
// reconciliation and an "address_level_output_credited" event with the report as its metadata.
// Errors: "payment intent required", "receive_address, txid and amount are required",
// "scanner output address does not match payment intent assignment", "scanner output address does
// not match payment intent address", database errors (nothing of the report written).
AddressLevelCredit record_address_level_payment_output(Db db, const PaymentIntent* intent,
                                                       const ScannerOutputReport& report);

// The event metadata of an address-level credit: {"receive_address":...,"txid":...,"gidx":...} on
// one line, keys in that order, the texts as JSON strings, so any text reads back as JSON (bytes
// that are not UTF-8 as U+FFFD).
std::string address_output_metadata(std::string_view receive_address, std::string_view txid, std::uint64_t gidx);

}  // namespace tarvel::merchant
