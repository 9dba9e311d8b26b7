/*
 * Posts queued webhook items to their endpoints and records the outcome of each attempt. A pass
 * lists the due items and hands them on one at a time; each is matched with its endpoint, signed
 * together with the time of the attempt, sent, and then marked delivered, set for a retry or
 * dead-lettered. Progress between passes is kept in the outbox rows, so an attempt that ends
 * without a mark leaves its item to a later pass.
 */
#include "tarvel/merchant/payments/webhook_delivery.h"

#include <fmt/format.h>

#include "common/hex.h"
#include "primitives/mac.h"
#include "tarvel/merchant/payments/webhook_destinations.h"
#include "tarvel/merchant/store/metrics.h"
#include "tarvel/merchant/store/webhook_endpoints.h"
#include "tarvel/merchant/store/webhook_outbox.h"

namespace tarvel::merchant {
namespace {

constexpr std::string_view kInactiveEndpoint = "endpoint missing or inactive";

// The text of a failed attempt; none for a delivered one.
std::optional<std::string> attempt_failure(const common::Result<common::http::ClientResponse>& answer) {
  // Without an answer there is no status to read, so the transport's error has to be taken first.
  if (!answer) return answer.error().message();
  if (answer->status >= 200 && answer->status <= 299) return std::nullopt;
  // The phrase is looked up from the code, not taken from the receiver's answer; a code without
  // one gives the bare number.
  const std::string_view reason = common::http::reason_phrase(answer->status);
  return reason.empty() ? std::to_string(answer->status) : fmt::format("{} {}", answer->status, reason);
}

void log_dead_letter(const Store& store, const WebhookOutboxItem& item, std::string_view reason) {
  store.log().printf("[WARN] merchant webhook: delivery {} of event {} to endpoint {} dead-lettered: {}",
                     item.delivery_id, item.event_id, item.endpoint_id, reason);
}

void deliver(const Service& service, const WebhookOutboxItem& item, std::stop_token stop) {
  Store& store = service.store();
  auto endpoint = get_webhook_endpoint(store, item.endpoint_id);
  // The order matters: a failed read, then an absent endpoint, must be ruled out before the state
  // is looked at.
  if (!endpoint || !*endpoint || (*endpoint)->state != "active") {
    mark_webhook_outbox(store, item.id, "dead_letter", kInactiveEndpoint, item.payload_json);
    log_dead_letter(store, item, kInactiveEndpoint);
    return;
  }
  // This view is both signed and sent, so the receiver can check the signature over exactly the
  // bytes it gets. It may point into the item, which outlives the request.
  const std::string_view body = item.payload_json.empty() ? std::string_view("{}") : item.payload_json;
  // Taken once per attempt: the timestamp header and the signature must carry the same value, or
  // the receiver's check fails.
  const std::string timestamp = std::to_string(service.now().unix_seconds());
  common::http::ClientRequest request{.method = common::http::Method::post,
                                      .url = (*endpoint)->url,
                                      .body = body,
                                      .connect_check = webhook_connect_check(service.webhook_allowed_networks())};
  request.headers.set("Content-Type", "application/json");
  request.headers.set("X-Tarvel-Event-Id", item.event_id);
  request.headers.set("X-Tarvel-Sequence", std::to_string(item.sequence_no));
  request.headers.set("X-Tarvel-Delivery-Id", item.delivery_id);
  request.headers.set("X-Tarvel-Timestamp", timestamp);
  request.headers.set("X-Tarvel-Signature", sign_webhook_v2((*endpoint)->secret, timestamp, body));

  const auto answer = service.http_client().send(request, stop);
  // Must come before the failure is worked out; otherwise stopping the service would use up one of
  // the item's attempts.
  if (!answer && answer.error().is(common::http::kRequestCanceledError)) return;
  const auto failure = attempt_failure(answer);
  if (!failure) {
    mark_webhook_outbox(store, item.id, "delivered", "", item.payload_json);
    return;
  }
  // The refusal gets its own log line and still counts as a failed attempt below.
  if (!answer && answer.error().is(kWebhookAddressRefused)) {
    store.log().printf("[WARN] merchant webhook: delivery {} of event {} to endpoint {} refused by the address "
                       "check: {}",
                       item.delivery_id, item.event_id, item.endpoint_id, *failure);
  }
  const bool dead = mark_webhook_outbox_retry(store, item.id, *failure, kWebhookAttempts);
  if (dead) log_dead_letter(store, item, *failure);
  record_metric(store, dead ? "tarvel_webhook_dead_letter_events_total" : "tarvel_webhook_retry_events_total", 1);
}

}  // namespace

std::string sign_webhook_v2(std::string_view secret, std::string_view timestamp, std::string_view body) {
  std::string signed_text;
  signed_text.reserve(timestamp.size() + 1 + body.size());
  // In a delivery the timestamp is decimal digits, so the first dot marks where the body begins.
  signed_text.append(timestamp).append(".").append(body);
  const auto tag = primitives::hmac_sha256(common::as_bytes(secret), common::as_bytes(signed_text));
  return fmt::format("t={},v1={}", timestamp, common::to_hex(tag));
}

void process_webhook_outbox(const Service& service, std::stop_token stop) {
  auto due = list_pending_webhook_outbox(service.store(), kWebhookBatch);
  if (!due) return;
  for (const WebhookOutboxItem& item : *due) {
    if (stop.stop_requested()) return;
    deliver(service, item, stop);
  }
}

}  // namespace tarvel::merchant
