#pragma once
// Webhook endpoints: their registration, and the merchant API that lists them and puts deliveries
// back in the queue (the delivery itself is webhook_delivery.h).
//
// Handlers run after the request chain (rate limit, gate, body limit) on any number of request
// tasks; each runs the merchant guard first. Key callers are held to their API scopes by the guard,
// session callers to their permissions here; session callers' successful actions are audited.

#include <string_view>

#include "common/error.h"
#include "common/http_server.h"
#include "common/random.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// Registers an endpoint ("wh", "active", created now). The URL must not be blank ("url required")
// and must pass check_webhook_url and, against the service's allowed networks, check_webhook_host
// (webhook_destinations.h); it is stored exactly as given. A blank
// secret (after trimming) is replaced by a new 48-digit one, a blank filter by "*"; both are
// stored trimmed. Store errors are returned.
[[nodiscard]] common::Result<WebhookEndpoint> create_webhook(const Service& service, std::string_view merchant_id,
                                                             std::string_view url, std::string_view secret,
                                                             std::string_view event_filter,
                                                             common::RandomSource& random = common::os_random());

// /api/v1/webhooks: GET lists the merchant's active endpoints, newest first, never with their
// secrets (500 with the store's text when the list fails); POST registers one from {"url",
// "secret", "event_filter"} (a session caller needs webhook.write: 403 "insufficient permission";
// 400 "bad json" or the refusal's text) and answers 201 with the endpoint, secret included (the
// only time it is shown). Other methods 405 "method not allowed".
void handle_webhooks(Service& service, common::http::Exchange& exchange);

// Below /api/v1/webhooks/, after the guard: POST only (405 "method not allowed"); a session
// caller then needs webhook.write (403) and a step-up within the merchant's high-risk window (401
// step_up_required), before the path is read:
//   deliveries/{id}/resend      puts the merchant's outbox item back to "pending", due at once:
//                               200 {"ok":true}; audited "webhook"/"delivery_resend"
//   dead-letters/{id}/replay    queues the merchant's dead letter again as a new item:
//                               200 {"ok":true,"outbox_id":...}; audited "webhook"/"dead_letter_replay"
// An id that is not the merchant's answers 404 with the store's text; any other path 404 "not found".
void handle_webhook_delivery_ops(Service& service, common::http::Exchange& exchange);

}  // namespace tarvel::merchant
