/*
 * Answers the merchant API's webhook requests: listing and registering endpoints, and putting
 * stored deliveries back in the queue. Both handlers resolve the caller first and stop when there
 * is none, then pass the caller's merchant id down to the store calls, which ties a request to
 * that merchant's rows. Registration goes through create_webhook, which needs no HTTP exchange. A
 * guard or decoder that returns false or nothing ends the request, so its caller returns without
 * writing a second answer.
 */
#include "tarvel/merchant/routes/webhooks.h"

#include <string>
#include <vector>

#include "common/http_mux.h"
#include "common/strings.h"
#include "tarvel/merchant/accounts/audit.h"
#include "tarvel/merchant/accounts/policies.h"
#include "tarvel/merchant/http/guards.h"
#include "tarvel/merchant/http/request_json.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/http/session_guards.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/payments/webhook_destinations.h"
#include "tarvel/merchant/store/webhook_endpoints.h"
#include "tarvel/merchant/store/webhook_outbox.h"

namespace tarvel::merchant {
namespace {

constexpr std::string_view kDeliveryOpsPrefix = "/api/v1/webhooks/";

// Members left out of the body stay empty, and create_webhook then decides: an empty url is
// refused, an empty secret or filter gets a default.
struct CreateWebhookRequest {
  std::string url;
  std::string secret;
  std::string event_filter;
};

// {"ok": true} with the new item's id.
struct Replayed {
  std::string outbox_id;
};
void write_json(common::JsonWriter& w, const Replayed& r) {
  w.begin_object().field("ok", true).field("outbox_id", r.outbox_id).end_object();
}

// The audit details of a replay.
struct ReplayAudit {
  std::string_view outbox_id;
};
void write_json(common::JsonWriter& w, const ReplayAudit& r) {
  w.begin_object().field("outbox_id", r.outbox_id).end_object();
}

void list_endpoints(const Service& service, common::http::Exchange& exchange, const MerchantCaller& caller) {
  auto endpoints = list_webhook_endpoints(service.store(), caller.merchant.id);
  if (!endpoints) {
    write_err(exchange, 500, endpoints.error().message());
    return;
  }
  for (WebhookEndpoint& endpoint : *endpoints) {
    // The wipe has to come before clear(): afterwards size() is 0 and secure_zero would overwrite
    // nothing.
    common::secure_zero(endpoint.secret.data(), endpoint.secret.size());
    endpoint.secret.clear();
  }
  // The qualifier reaches the overload that answers an exchange; the two-argument ones in this
  // unnamed namespace hide it from ordinary lookup.
  merchant::write_json(exchange, 200, *endpoints);
}

void register_endpoint(const Service& service, common::http::Exchange& exchange, const MerchantCaller& caller) {
  if (!caller_permitted(caller, exchange, "webhook.write")) return;
  CreateWebhookRequest body;
  const bool decoded = decode_json_body(exchange, [&](common::json_view::Value value) {
    return common::json_view::Fields::of(value, "CreateWebhookRequest")
        .field("url", body.url)
        .field("secret", body.secret)
        .field("event_filter", body.event_filter)
        .finish();
  });
  if (!decoded) return;
  auto endpoint = create_webhook(service, caller.merchant.id, body.url, body.secret, body.event_filter);
  // Wiped before the result is looked at, so that refusal and success both pass through here. The
  // answer is not harmed: the endpoint holds its own copy.
  common::secure_zero(body.secret.data(), body.secret.size());
  if (!endpoint) {
    write_err(exchange, 400, endpoint.error().message());
    return;
  }
  merchant::write_json(exchange, 201, *endpoint);
}

}  // namespace

// The checks run from blank to form to host, and the first failure supplies the error text;
// nothing is generated or stored until all three pass. The id is made before the secret, which
// matters to a caller passing a predictable random source.
common::Result<WebhookEndpoint> create_webhook(const Service& service, std::string_view merchant_id,
                                               std::string_view url, std::string_view secret,
                                               std::string_view event_filter, common::RandomSource& random) {
  if (common::trim_space(url).empty()) return common::fail("url required");
  if (auto usable = check_webhook_url(url); !usable) return common::fail(usable.error());
  if (auto reachable = check_webhook_host(url, service.webhook_allowed_networks()); !reachable) {
    return common::fail(reachable.error());
  }
  // Both are views into the caller's strings, copied into the endpoint below. A secret of "  abc "
  // is stored as "abc", and one of blanks alone counts as not given.
  const std::string_view given_secret = common::trim_space(secret);
  const std::string_view filter = common::trim_space(event_filter);
  const common::Time now = service.now();
  WebhookEndpoint endpoint{.id = new_id("wh", random),
                           .merchant_id = std::string(merchant_id),
                           .url = std::string(url),
                           .secret = given_secret.empty() ? new_secret(random) : std::string(given_secret),
                           .event_filter = filter.empty() ? std::string("*") : std::string(filter),
                           .state = "active",
                           .created_at = now,
                           .updated_at = now};
  if (auto stored = create_webhook_endpoint(service.store(), endpoint); !stored) return common::fail(stored.error());
  return endpoint;
}

void handle_webhooks(Service& service, common::http::Exchange& exchange) {
  const auto caller = require_merchant(service, exchange);
  if (!caller) return;
  const std::string& method = exchange.request().method;
  if (method == "GET") {
    list_endpoints(service, exchange, *caller);
  } else if (method == "POST") {
    register_endpoint(service, exchange, *caller);
  } else {
    write_err(exchange, 405, "method not allowed");
  }
}

// The path is looked at last, so a session caller with a stale step-up gets 401 even for a path
// that does not exist, and learns nothing about which paths do.
void handle_webhook_delivery_ops(Service& service, common::http::Exchange& exchange) {
  const auto caller = require_merchant(service, exchange);
  if (!caller) return;
  const common::http::Request& request = exchange.request();
  if (request.method != "POST") {
    write_err(exchange, 405, "method not allowed");
    return;
  }
  if (!caller_permitted(*caller, exchange, "webhook.write")) return;
  // Points into caller, which lives until the handler returns. Null means a key caller, for whom
  // the step-up and the audit entries are skipped.
  const AuthContext* session = caller->session ? &*caller->session : nullptr;
  if (session != nullptr &&
      !require_step_up(service, exchange, *session, high_risk_window(service, caller->merchant.id))) {
    return;
  }
  // "deliveries/x/resend" gives three parts; "deliveries/x" gives two and falls through to the
  // last 404. The size is tested first, which keeps the indexing in range.
  const std::vector<std::string> parts = split_tail(common::http::decoded_path(request), kDeliveryOpsPrefix);
  if (parts.size() == 3 && parts[0] == "deliveries" && parts[2] == "resend") {
    if (auto reset = reset_webhook_outbox_for_merchant(service.store(), caller->merchant.id, parts[1]); !reset) {
      write_err(exchange, 404, reset.error().message());
      return;
    }
    if (session != nullptr) {
      audit_from_request(service, request, session,
                         {.category = "webhook", .action = "delivery_resend", .target_type = "webhook_outbox",
                          .target_id = parts[1]});
    }
    write_ok(exchange);
    return;
  }
  if (parts.size() == 3 && parts[0] == "dead-letters" && parts[2] == "replay") {
    auto outbox_id = replay_webhook_dead_letter_for_merchant(service.store(), caller->merchant.id, parts[1]);
    if (!outbox_id) {
      write_err(exchange, 404, outbox_id.error().message());
      return;
    }
    if (session != nullptr) {
      // The entry's target is the dead letter, and its details carry the new item's id, so the two
      // can be linked later.
      audit_from_request(service, request, session,
                         {.category = "webhook", .action = "dead_letter_replay", .target_type = "webhook_dead_letter",
                          .target_id = parts[1]},
                         audit_details(ReplayAudit{*outbox_id}));
    }
    write_json(exchange, 200, Replayed{*outbox_id});
    return;
  }
  write_err(exchange, 404, "not found");
}

}  // namespace tarvel::merchant
