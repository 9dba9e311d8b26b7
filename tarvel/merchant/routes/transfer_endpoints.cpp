/*
 * Turns HTTP requests for merchant transfers into calls on the payment workflow and writes the
 * JSON answers. The three public handlers resolve the merchant caller first, then pick a helper by
 * method and path. The gates session_may_send, read_request and recipient_allowed have already
 * written the refusal when they return false, so the code after them must simply return; writing
 * again would answer twice. Creation runs them in that order before create_transfer, so a refused
 * request builds and sends nothing. The code keeps no state between requests: what persists goes
 * through Service and its store, and audit rows are written for session callers only.
 */
#include "tarvel/merchant/routes/transfer_endpoints.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/http_mux.h"
#include "common/strings.h"
#include "tarvel/merchant/accounts/audit.h"
#include "tarvel/merchant/accounts/policies.h"
#include "tarvel/merchant/http/guards.h"
#include "tarvel/merchant/http/json_list.h"
#include "tarvel/merchant/http/request_json.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/http/session_guards.h"
#include "tarvel/merchant/http/transfer_requests.h"
#include "tarvel/merchant/payments/beneficiaries.h"
#include "tarvel/merchant/payments/client_transfer_intents.h"
#include "tarvel/merchant/payments/transfer_creation.h"
#include "tarvel/merchant/payments/transfer_quote.h"
#include "tarvel/merchant/payments/transfer_refresh.h"
#include "tarvel/merchant/service/json_object.h"
#include "tarvel/merchant/store/transfer_state.h"
#include "tarvel/merchant/store/transfers.h"

namespace tarvel::merchant {
namespace {

using common::http::Exchange;

constexpr std::string_view kDetailPrefix = "/api/v1/transfers/";

// The policy's step-up window; not above 0, or no policy, is the default window.
common::Duration step_up_window(const std::optional<MerchantPolicy>& policy) {
  return policy ? common::Duration(std::chrono::seconds(policy->high_risk_reauth_sec)) : common::Duration::zero();
}

// Drops the store's error, so a caller cannot tell a failed read from a missing policy. That suits
// the step-up window, which then falls back to the default, and the quote's reviews;
// recipient_allowed needs the error and reads the policy itself.
std::optional<MerchantPolicy> policy_if_any(const Service& service, std::string_view merchant_id) {
  auto policy = get_or_create_policy(service, merchant_id);
  return policy ? std::optional<MerchantPolicy>(std::move(*policy)) : std::nullopt;
}

// The gates of a session caller's creation or cancel, before anything else is read: transfer.write
// and a step-up within the policy's window. Key callers pass (their scope was checked).
bool session_may_send(const Service& service, Exchange& exchange, const MerchantCaller& caller) {
  if (!caller_permitted(caller, exchange, "transfer.write")) return false;
  if (!caller.session) return true;
  return require_step_up(service, exchange, *caller.session,
                         step_up_window(policy_if_any(service, caller.merchant.id)));
}

// Fills request in place; false means the 400 "bad json" is already written.
bool read_request(Exchange& exchange, CreateTransferRequest& request) {
  return decode_json_body(exchange,
                          [&](common::json_view::Value value) { return common::json_view::decode(value, request); });
}

// Sets the reauth flag whatever the status is, but replaces only a blank, "sendable" or
// "review_required" status, so a more specific status from the workflow survives. Clients have to
// look at reauth_required and not only at status_code.
void review_step_up(const Service& service, const AuthContext& session, const std::optional<MerchantPolicy>& policy,
                    TransferQuote& quote) {
  // A positive window is shown even to a session that passes. With 0 or below the default window
  // is enforced but not shown.
  if (policy && policy->high_risk_reauth_sec > 0) quote.reauth_max_age_sec = policy->high_risk_reauth_sec;
  if (stepped_up(service, session, step_up_window(policy))) return;
  quote.reauth_required = true;
  quote.reauth_reason = kQuoteReauthReason;
  if (quote.status_code.empty() || quote.status_code == "sendable" || quote.status_code == "review_required") {
    quote.status_code = "reauth_required";
    quote.status_title = kQuoteReauthTitle;
    quote.status_detail = kQuoteReauthDetail;
  }
}

// Overwrites the status code and title, but keeps a blocking reason or detail that is already
// there. After review_step_up on a stale session with a new recipient, the quote reads
// "review_required" with the step-up's detail, and reauth_required stays true. can_send is only
// ever turned off here, so a refusal by the workflow stands.
void review_recipient(const Service& service, std::string_view merchant_id, const MerchantPolicy& policy,
                      std::string_view to_address, TransferQuote& quote) {
  if (recipient_allowlisted(service.store(), merchant_id, to_address)) return;
  if (quote.blocking_reason.empty()) quote.blocking_reason = kRecipientNotAllowlistedReason;
  quote.status_code = "review_required";
  quote.status_title = kReviewRecipientTitle;
  if (common::trim_space(quote.status_detail).empty()) quote.status_detail = kReviewRecipientDetail;
  if (policy.require_beneficiary_allowlist) quote.can_send = false;
}

void review_fee(TransferQuote& quote) {
  // A zero amount must leave here, since it is the divisor below.
  if (quote.estimated_fee == 0 || quote.amount == 0) return;
  // Both sides are converted first, as integer division would give 0 for a fee below the amount.
  // The limit itself passes: 150 on 1000 is 0.15 and not flagged, 151 on 1000 is 0.151 and
  // flagged.
  if (static_cast<double>(quote.estimated_fee) / static_cast<double>(quote.amount) <= kFeeReviewRatio) return;
  if (common::trim_space(quote.fee_warning).empty()) quote.fee_warning = kHighFeeWarning;
  if (quote.status_code.empty()) {
    quote.status_code = "fee_anomaly";
    quote.status_title = kHighFeeTitle;
    quote.status_detail = kHighFeeDetail;
  }
}

// Whether the list refreshes this transfer before showing it.
bool stale_pending(const Service& service, const Transfer& transfer) {
  // Compares the canonical state, not the stored word. Exactly two hours old already counts as
  // stale, and an unset creation time counts as stale without any age being computed.
  return canonical_transfer_state(transfer.state) == kTransferPending && !common::trim_space(transfer.txid).empty() &&
         (transfer.created_at.is_zero() || service.now() - transfer.created_at >= kStaleTransferAge);
}

// The merchant's transfers, stale pending ones refreshed from the node first (found among the open
// ones, so the settled history is not read for it); the list is read after the refreshes, so it
// shows what they wrote.
void list_transfers_refreshed(const Service& service, Exchange& exchange, std::string_view merchant_id) {
  auto open = list_open_transfers(service.store(), merchant_id);
  if (!open) return write_err(exchange, 500, open.error().message());
  for (const Transfer& transfer : *open) {
    // Refreshes run one after another within the GET, so each stale transfer adds its own time to
    // the answer. A failed one is ignored: the transfer is still listed, and is tried again by the
    // next list while it stays stale.
    if (stale_pending(service, transfer)) (void)refresh_transfer(service, merchant_id, transfer.id);
  }
  write_json_list<Transfer>(exchange, [&](const std::optional<ListPosition>& after) {
    return list_transfers_page(service.store(), merchant_id, after);
  });
}

// Under a policy that requires the allow-list, only an active beneficiary may be paid, whoever asks.
bool recipient_allowed(const Service& service, Exchange& exchange, std::string_view merchant_id,
                       std::string_view to_address) {
  // Unlike the quote, which skips its recipient review when the policy cannot be read, a creation
  // stops with a 500 here, so a store failure never lets a payment past the allow-list.
  auto policy = get_or_create_policy(service, merchant_id);
  if (!policy) {
    write_err(exchange, 500, policy.error().message());
    return false;
  }
  // The beneficiary lookup is made only when the policy requires the list.
  if (!policy->require_beneficiary_allowlist || recipient_allowlisted(service.store(), merchant_id, to_address))
    return true;
  write_err(exchange, 403, kRecipientNotAllowlisted);
  return false;
}

// create_transfer has three outcomes here. Success answers 201 with the transfer. An error after a
// transfer was recorded, such as a build that fails late, answers 400 with that transfer and
// tx_status, so the client can follow it up. An error before that, such as an unknown wallet,
// answers 400 with the error alone.
void create_from_body(const Service& service, Exchange& exchange, const MerchantCaller& caller) {
  if (!session_may_send(service, exchange, caller)) return;
  CreateTransferRequest request;
  if (!read_request(exchange, request)) return;
  const std::string& merchant_id = caller.merchant.id;
  if (!recipient_allowed(service, exchange, merchant_id, request.to_address)) return;

  // The merchant comes from the authenticated caller. request stays in use afterwards for the
  // audit details.
  WorkflowResult created = create_transfer(service, request.for_merchant(merchant_id));
  // Adds the recipient and amount to whatever details the outcome brings, so rows of failed and
  // successful creations can be compared. Does nothing for key callers.
  const auto audit = [&](std::string_view status, std::string_view target_type, std::string_view target_id,
                          JsonObject details) {
    if (!caller.session) return;
    details.set("to", request.to_address).set("amount", request.amount);
    audit_from_request(service, exchange.request(), &*caller.session,
                       {.category = "transfer", .action = "create", .status = status, .target_type = target_type,
                        .target_id = target_id},
                       audit_details(details));
  };
  JsonObject answer;
  answer.set("tx_status", created.details);
  // The error is tested before the transfer, because a failed creation may carry both.
  if (created.error) {
    const std::string error = created.error->message();
    // The row names the wallet even if a transfer was recorded, since a failure may have no
    // transfer id to point to. set returns a reference, so std::move spares a copy of the details.
    audit("error", "wallet", request.wallet_id, std::move(JsonObject().set("error", error)));
    answer.set("error", error);
    if (!created.transfer) return write_err(exchange, 400, error);
    answer.set("transfer", public_for_json(*created.transfer));
    return write_json(exchange, 400, answer);
  }
  const std::string id = created.transfer ? created.transfer->id : std::string();
  const std::string txid = created.transfer ? created.transfer->txid : std::string();
  audit("ok", "transfer", id, std::move(JsonObject().set("txid", txid)));
  answer.set("transfer", public_for_json(created.transfer));
  write_json(exchange, 201, answer);
}

// Ownership is left to refresh_transfer, whose refusal becomes the 400.
void refresh_one(const Service& service, Exchange& exchange, std::string_view merchant_id,
                 std::string_view transfer_id) {
  TransferRefresh refresh = refresh_transfer(service, merchant_id, transfer_id);
  if (refresh.error) return write_err(exchange, 400, refresh.error->message());
  JsonObject answer;
  answer.set("transfer", public_for_json(refresh.transfer));
  // Takes this branch also when both are absent, so tx_status is always present: a queued transfer
  // that was never sent answers null. The split details are used only when there is no node
  // status.
  if (refresh.tx_status || !refresh.split) {
    answer.set("tx_status", refresh.tx_status);
  } else {
    answer.set("tx_status", refresh.split);
  }
  write_json(exchange, 200, answer);
}

// Only a cancel that succeeded is audited, whereas create_from_body also records failures. That
// the transfer belongs to the merchant is checked by cancel_transfer, not here.
void cancel_one(const Service& service, Exchange& exchange, const MerchantCaller& caller,
                std::string_view transfer_id) {
  if (!session_may_send(service, exchange, caller)) return;
  auto canceled = cancel_transfer(service, caller.merchant.id, transfer_id);
  if (!canceled) return write_err(exchange, 400, canceled.error().message());
  if (caller.session) {
    audit_from_request(service, exchange.request(), &*caller.session,
                       {.category = "transfer", .action = "cancel", .target_type = "transfer",
                        .target_id = transfer_id});
  }
  JsonObject answer;
  answer.set("transfer", public_for_json(*canceled)).set("canceled", true);
  write_json(exchange, 200, answer);
}

}  // namespace

// Needs no transfer.write and no step-up, because a quote sends nothing; the reviews only annotate
// it. A quote the workflow refuses leaves no audit row.
void handle_transfer_quote(Service& service, Exchange& exchange) {
  const auto caller = require_merchant(service, exchange);
  if (!caller) return;
  if (exchange.request().method != "POST") return write_method_not_allowed(exchange);
  CreateTransferRequest request;
  if (!read_request(exchange, request)) return;
  const std::string& merchant_id = caller->merchant.id;
  auto quote = quote_transfer(service, request.for_merchant(merchant_id));
  if (!quote) return write_err(exchange, 400, quote.error().message());

  // One read serves both reviews. Without a policy the step-up review uses the default window and
  // the recipient review is skipped.
  const std::optional<MerchantPolicy> policy = policy_if_any(service, merchant_id);
  // The order decides the final status. The recipient review must follow the step-up review, or
  // "reauth_required" would replace its "review_required". The fee review comes last because it
  // sets a status only if none is there: 151 on 1000 with status "sendable" gains just the
  // fee_warning.
  if (caller->session) review_step_up(service, *caller->session, policy, *quote);
  if (policy) review_recipient(service, merchant_id, *policy, request.to_address, *quote);
  review_fee(*quote);
  if (caller->session) {
    audit_from_request(service, exchange.request(), &*caller->session,
                       {.category = "transfer", .action = "quote", .target_type = "wallet",
                        .target_id = request.wallet_id},
                       audit_details(JsonObject().set("to", request.to_address).set("amount", request.amount)));
  }
  write_json(exchange, 200, *quote);
}

void handle_transfers(Service& service, Exchange& exchange) {
  const auto caller = require_merchant(service, exchange);
  if (!caller) return;
  const std::string& method = exchange.request().method;
  if (method == "GET") {
    list_transfers_refreshed(service, exchange, caller->merchant.id);
  } else if (method == "POST") {
    create_from_body(service, exchange, *caller);
  } else {
    write_method_not_allowed(exchange);
  }
}

void handle_transfer_detail(Service& service, Exchange& exchange) {
  const auto caller = require_merchant(service, exchange);
  if (!caller) return;
  const common::http::Request& request = exchange.request();
  // "/api/v1/transfers/tr_1/refresh" gives {"tr_1", "refresh"}, and a trailing slash after the id
  // still reads as the id alone. transfer_id below refers into this vector, which has to outlive
  // the helper calls.
  const std::vector<std::string> parts = split_tail(common::http::decoded_path(request), kDetailPrefix);
  if (parts.empty() || parts[0].empty()) return write_err(exchange, 404, "not found");
  const std::string& transfer_id = parts[0];
  if (parts.size() == 1 && request.method == "GET") {
    auto transfer = get_transfer(service.store(), transfer_id);
    // A store error, an unknown id and another merchant's transfer get the same answer, so the
    // reply does not reveal that a foreign id exists. The tests must stay in this order, as each
    // one makes the next dereference valid.
    if (!transfer || !*transfer || (*transfer)->merchant_id != caller->merchant.id) {
      return write_err(exchange, 404, kTransferNotFoundError.text());
    }
    write_json(exchange, 200, **transfer);
  } else if (parts.size() == 2 && parts[1] == "refresh" && request.method == "POST") {
    refresh_one(service, exchange, caller->merchant.id, transfer_id);
  } else if (parts.size() == 2 && parts[1] == "cancel" && request.method == "POST") {
    cancel_one(service, exchange, *caller, transfer_id);
  } else {
    // A wrong method on a known path also ends here, as a 404 and not a 405.
    write_err(exchange, 404, "not found");
  }
}

}  // namespace tarvel::merchant
