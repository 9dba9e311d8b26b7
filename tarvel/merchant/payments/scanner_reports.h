#pragma once
// The trusted local scanner's reports: an output it saw arrive on a payment intent's receive
// address. The scanner token is trusted for every merchant; the node vouches only for the output's
// existence and its transaction id (the amount of a private output cannot be read from the chain,
// so the credited amount is the scanner's figure). The store credits one output per merchant at
// most once, so a repeated report changes no total, and the report that completes the amount
// confirms the intent and announces it (payment_intents.h confirm_and_announce).
//
// Threading: any number of request tasks at once; no service lock is taken.

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_view.h"
#include "common/json_writer.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// The body of POST /api/v1/payment-intents/{id}/scanner-output.
struct ScannerOutputBody {
  std::string receive_address{};
  std::int64_t subaddress_index = 0;
  std::string txid{};  // hex, any letter case
  std::uint64_t gidx = 0;
  std::uint64_t amount = 0;
};
// Reads "receive_address", "subaddress_index", "txid", "gidx" and "amount"; a value of the wrong
// kind fails.
[[nodiscard]] common::Status read_json(common::json_view::Value value, ScannerOutputBody& out);

// What an accepted report answers: the intent's credited total, and the intent as it was before
// the report, or as stored after it when the report completed it (nullopt when that read failed).
struct ScannerOutputAnswer {
  std::uint64_t credited_amount = 0;
  std::optional<PaymentIntent> payment_intent{};
};
// With "ok", the amount's source and the two fixed markers, keys in ascending order.
void write_json(common::JsonWriter& w, const ScannerOutputAnswer& answer);

// A refused report: the answer's status and error text.
struct ScannerRefusal {
  unsigned status = 400;
  std::string message{};
};

// Records the report for the intent, in this order: 400 "receive_address, txid and amount are
// required" (trimmed address or txid blank, or amount 0; the node is not asked); the node's output at
// the gidx, within one node time-out or until `client_gone`, else 400 "scanner output is not
// confirmed on chain: <cause>"; its txid equal to the reported one without regard to case, else 400
// "scanner output txid/gidx mismatch"; 404 "payment intent not found"; the store's refusal (an
// address that is not the intent's) 400 with its text; a failed confirmation 500 with its text,
// the credit staying recorded for a later report or refresh to complete. The credit is recorded
// under the node's txid in lower case, so a repeat in another letter case is the same output.
std::expected<ScannerOutputAnswer, ScannerRefusal> record_scanner_output(const Service& service,
                                                                         std::string_view intent_id,
                                                                         const ScannerOutputBody& report,
                                                                         std::stop_token client_gone);

}  // namespace tarvel::merchant
