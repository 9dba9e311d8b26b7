#pragma once
// Webhook delivery: the pass of the delivery loop that posts the due outbox items
// (store/webhook_outbox.h) to their endpoints, and the signature that lets a receiver trust them.
//
// The request is an outside interface and binds every receiver: POST to the endpoint's URL as
// stored, the body the event's payload (or "{}" when it is empty), and the headers
//   Content-Type: application/json
//   X-Tarvel-Event-Id: the event's id
//   X-Tarvel-Sequence: the item's sequence number (rises per merchant, may have gaps)
//   X-Tarvel-Delivery-Id: the item's delivery id (the same on every retry)
//   X-Tarvel-Timestamp: Unix seconds of this attempt
//   X-Tarvel-Signature: sign_webhook_v2 over this attempt's timestamp and body
// Redirects are not followed (a 3xx answer is a failed attempt), and every address the host
// resolves to is judged at the moment of connecting (webhook_destinations.h).
//
// Threading: one pass at a time (the delivery loop never overlaps its passes); items go one after
// another, so a slow endpoint holds up the rest of the pass by up to webhook_http_timeout.

#include <stop_token>
#include <string>
#include <string_view>

#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// Failed attempts after which an item goes to the dead letters. Fixed: the attempts setting of
// the configuration is not read.
inline constexpr int kWebhookAttempts = 8;
// Items taken per pass.
inline constexpr int kWebhookBatch = 32;

// "t=<timestamp>,v1=<tag>": the tag is HMAC-SHA-256, keyed with the bytes of the secret's text as
// stored (not hex-decoded), over the timestamp, "." and the body, as 64 lower-case hex digits.
std::string sign_webhook_v2(std::string_view secret, std::string_view timestamp, std::string_view body);

// One pass: takes up to kWebhookBatch due items, oldest first, and for each in turn
//   - an endpoint that is missing, unreadable or not "active": dead letter "endpoint missing or
//     inactive", nothing sent;
//   - otherwise posts it; a 2xx answer marks it "delivered"; any other outcome is a failed attempt
//     whose text is the transport's error (a refused address: "webhook address not allowed:
//     <address>"), else the answer's status line ("500 Internal Server Error"). The failure that
//     reaches kWebhookAttempts dead-letters the item and writes the gauge
//     "tarvel_webhook_dead_letter_events_total" = 1; the others schedule a retry (30 s, doubling)
//     and write "tarvel_webhook_retry_events_total" = 1.
// A refusal by the address check and every move to the dead letters is also a [WARN] line of the
// store's log naming the delivery, event and endpoint. A failed listing ends the pass; failed marks
// are left for a later pass. When `stop` is requested
// the pass ends after the item in hand, and an attempt cut short by it counts as no attempt.
void process_webhook_outbox(const Service& service, std::stop_token stop = {});

}  // namespace tarvel::merchant
