/*
 * Turns a scanner's claim about one output into a stored credit, and a completed total into a
 * confirmed intent. The body is checked first, then the node is asked, and only then is the store
 * read and written, so a report the node does not bear out leaves no row behind. Failures travel
 * as a ScannerRefusal carrying status and text, success as the answer that write_json renders.
 */
#include "tarvel/merchant/payments/scanner_reports.h"

#include "common/strings.h"
#include "tarvel/merchant/payments/payment_intents.h"
#include "tarvel/merchant/records_json.h"
#include "tarvel/merchant/service/node_deadline.h"
#include "tarvel/merchant/store/payment_credits.h"
#include "tarvel/merchant/store/payment_intents.h"

namespace tarvel::merchant {
namespace {

std::unexpected<ScannerRefusal> refuse(unsigned status, std::string message) {
  return std::unexpected(ScannerRefusal{.status = status, .message = std::move(message)});
}

}  // namespace

common::Status read_json(common::json_view::Value value, ScannerOutputBody& out) {
  return common::json_view::Fields::of(value, "ScannerOutputReport")
      .field("receive_address", out.receive_address)
      .field("subaddress_index", out.subaddress_index)
      .field("txid", out.txid)
      .field("gidx", out.gidx)
      .field("amount", out.amount)
      .finish();
}

void write_json(common::JsonWriter& w, const ScannerOutputAnswer& a) {
  w.begin_object()
      .field("amount_source", "trusted_local_scanner")
      .field("chain_amount_verified", false)
      .field("chain_output_verified", true)
      .field("credited_amount", a.credited_amount)
      .field("ok", true)
      .field("payment_credit_global_output_unique_marker", "TARVEL_PAYMENT_CREDIT_GLOBAL_OUTPUT_UNIQUE_CM=1")
      .field("payment_intent", a.payment_intent)
      .field("scanner_amount_source_tag_marker", "TARVEL_SCANNER_AMOUNT_SOURCE_TAG_CM=1")
      .end_object();
}

std::expected<ScannerOutputAnswer, ScannerRefusal> record_scanner_output(const Service& service,
                                                                         std::string_view intent_id,
                                                                         const ScannerOutputBody& report,
                                                                         std::stop_token client_gone) {
  const std::string_view txid = common::trim_space(report.txid);
  // A gidx of 0 passes this check; the node lookup and the txid comparison below decide whether it
  // fits.
  if (txid.empty() || common::trim_space(report.receive_address).empty() || report.amount == 0) {
    return refuse(400, "receive_address, txid and amount are required");
  }
  // The lambda's scope ends the deadline with the node call, so its time limit never covers the
  // store work that follows, while the token stays valid for the whole call.
  auto output = [&] {
    const NodeDeadline deadline(service, std::move(client_gone));
    return service.rpc().get_output_by_gidx(report.gidx, deadline.token());
  }();
  if (!output) return refuse(400, "scanner output is not confirmed on chain: " + output.error().message());
  const std::string_view chain_txid = common::trim_space(output->txid);
  if (!common::equal_fold_ascii(chain_txid, txid)) return refuse(400, "scanner output txid/gidx mismatch");

  auto loaded = get_payment_intent(service.store(), intent_id);
  if (!loaded || !*loaded) return refuse(404, "payment intent not found");
  const PaymentIntent& intent = **loaded;

  const std::string canonical_txid = common::to_lower(chain_txid);
  const AddressLevelCredit credit = record_address_level_payment_output(
      service.store(), &intent,
      {.receive_address = report.receive_address, .subaddress_index = report.subaddress_index,
       .txid = canonical_txid, .gidx = report.gidx, .amount = report.amount});
  if (credit.error) return refuse(400, credit.error->message());

  ScannerOutputAnswer answer{.credited_amount = credit.credited, .payment_intent = intent};
  // The test uses the credited total, not this report's amount: for an intent of 100 with 60
  // already credited, a report of 40 gives 100 and confirms. The state is the one read before the
  // credit, so an intent already confirmed then is not announced again from here.
  if (credit.credited >= intent.amount && intent.state != "confirmed") {
    if (auto confirmed = confirm_and_announce(service.store(), intent, credit.credited); !confirmed) {
      return refuse(500, confirmed.error().message());
    }
    // `intent` still holds the state from before the confirmation, so the answer needs a fresh
    // read. If that read fails the report is still accepted, because credit and confirmation are
    // already stored.
    auto reread = get_payment_intent(service.store(), intent.id);
    answer.payment_intent = reread ? std::move(*reread) : std::nullopt;
  }
  return answer;
}

}  // namespace tarvel::merchant
