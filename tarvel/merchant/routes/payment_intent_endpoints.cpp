/*
 * Maps requests on payment intents to the payment and store functions and writes their results as
 * JSON. A guard or body decoder that fails has already answered the exchange, so its caller
 * returns without writing anything. The detail handler splits the path first and sends scanner
 * reports off before the merchant guard; the other routes act for the merchant which that guard
 * found.
 */
#include "tarvel/merchant/routes/payment_intent_endpoints.h"

#include <optional>
#include <string>
#include <vector>

#include "common/http_mux.h"
#include "tarvel/merchant/accounts/audit.h"
#include "tarvel/merchant/http/guards.h"
#include "tarvel/merchant/http/json_list.h"
#include "tarvel/merchant/http/request_json.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/payments/payment_intents.h"
#include "tarvel/merchant/payments/scanner_reports.h"
#include "tarvel/merchant/store/payment_intents.h"

namespace tarvel::merchant {
namespace {

using common::http::Exchange;

constexpr std::string_view kDetailPrefix = "/api/v1/payment-intents/";

void create_from_body(const Service& service, Exchange& exchange, const MerchantCaller& caller) {
  // Checked before the body is read, so a caller without the permission gets that refusal even for
  // a malformed body.
  if (!caller_permitted(caller, exchange, "intent.write")) return;
  CreatePaymentIntentRequest request;
  const bool decoded = decode_json_body(
      exchange, [&](common::json_view::Value value) { return common::json_view::decode(value, request); });
  if (!decoded) return;
  // The merchant comes from the guard, never from the body, so a request cannot create an intent
  // for someone else.
  auto intent = create_payment_intent(service, caller.merchant.id, request);
  if (!intent) return write_err(exchange, 400, intent.error().message());
  // Reached only after a successful creation. Callers with an API key have no session and leave no
  // entry here. The details hold the request as decoded, not the finished intent.
  if (caller.session) {
    audit_from_request(service, exchange.request(), &*caller.session,
                       {.category = "intent", .action = "create", .target_type = "payment_intent",
                        .target_id = intent->id},
                       audit_details(request));
  }
  write_json(exchange, 201, *intent);
}

void scanner_output(const Service& service, Exchange& exchange, const std::string& intent_id) {
  if (!require_scanner(service, exchange)) return;
  ScannerOutputBody report;
  const bool decoded = decode_json_body(
      exchange, [&](common::json_view::Value value) { return common::json_view::decode(value, report); });
  if (!decoded) return;
  auto answer = record_scanner_output(service, intent_id, report, exchange.stop_token());
  // The error brings its own status, such as 404 for an unknown intent and 400 for a mismatched
  // output.
  if (!answer) return write_err(exchange, answer.error().status, answer.error().message);
  write_json(exchange, 200, *answer);
}

}  // namespace

void handle_payment_intents(Service& service, Exchange& exchange) {
  const auto caller = require_merchant(service, exchange);
  if (!caller) return;
  const std::string& method = exchange.request().method;
  if (method == "GET") {
    write_json_list<PaymentIntent>(exchange, [&](const std::optional<ListPosition>& after) {
      return list_payment_intents_page(service.store(), caller->merchant.id, after);
    });
  } else if (method == "POST") {
    create_from_body(service, exchange, *caller);
  } else {
    write_method_not_allowed(exchange);
  }
}

void handle_payment_intent_detail(Service& service, Exchange& exchange) {
  const common::http::Request& request = exchange.request();
  // "/api/v1/payment-intents/pi_1/refresh" gives "pi_1" and "refresh".
  const std::vector<std::string> parts = split_tail(common::http::decoded_path(request), kDetailPrefix);
  if (parts.empty() || parts[0].empty()) return write_err(exchange, 404, "not found");
  const std::string& intent_id = parts[0];
  // Must stay ahead of the merchant guard, which does not accept the scanner's token.
  if (parts.size() == 2 && parts[1] == "scanner-output" && request.method == "POST") {
    return scanner_output(service, exchange, intent_id);
  }
  const auto caller = require_merchant(service, exchange);
  if (!caller) return;
  if (parts.size() == 1 && request.method == "GET") {
    auto intent = get_payment_intent(service.store(), intent_id);
    // Another merchant's intent gets the same answer as an unknown id, so the caller does not
    // learn that it exists.
    if (!intent || !*intent || (*intent)->merchant_id != caller->merchant.id) {
      return write_err(exchange, 404, "payment intent not found");
    }
    write_json(exchange, 200, **intent);
  } else if (parts.size() == 2 && parts[1] == "refresh" && request.method == "POST") {
    auto refreshed = refresh_payment_intent(service, caller->merchant.id, intent_id);
    if (!refreshed) return write_err(exchange, 400, refreshed.error().message());
    write_json(exchange, 200, *refreshed);
  } else {
    write_err(exchange, 404, "not found");
  }
}

}  // namespace tarvel::merchant
