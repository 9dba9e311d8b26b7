#pragma once
// The webhook outbox: deliveries queued when the payment service emits an event, one item per
// matching endpoint, each with the merchant's next sequence number and a delivery id of its own;
// the delivery loop takes due items, posts them and records each outcome here. A failed post is
// retried after 30 s, the delay doubling with every further failure while below an hour (30, 60,
// 120, ... 1920, then 3840 s each time); the failure that reaches the attempt limit moves the item
// to the dead letters. A merchant may resend any of its items and replay any of its dead letters.
//
// Sequence numbers count from 1 per merchant across all its endpoints, replays included. The
// number is read, advanced and used in one write transaction, so two items of one merchant never
// share one, across processes too. Error texts are kept to their first 500 bytes.
//
// Outcome writes are the delivery loop's and report nothing. A queueing reports its failure, so that
// the event it belongs to fails with it (service/events.h): an event is stored only with every
// delivery it owes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarvel/merchant/records.h"
#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

// A limit of 0 or less asks list_pending_webhook_outbox for this many items.
inline constexpr int kDefaultOutboxBatch = 32;
// An attempt limit below 1 asks mark_webhook_outbox_retry for this one.
inline constexpr int kDefaultOutboxAttempts = 8;
// The longest error text kept in `last_error` and a dead letter's `reason`.
inline constexpr std::size_t kOutboxErrorBytes = 500;

// Queues one "pending" item ("outbox", delivery "whd") for the endpoint with the merchant's next
// sequence number, the number taken and the item written together or not at all.
[[nodiscard]] common::Status record_webhook_outbox(Db db, std::string_view event_id, std::string_view endpoint_id,
                                                   std::string_view merchant_id, std::string_view payload_json);

// The due items, "pending" or "retry" whose next attempt is unset or not after now: fresh items
// first, then by next attempt and last update, at most `limit` (kDefaultOutboxBatch when 0 or
// less).
[[nodiscard]] common::Result<std::vector<WebhookOutboxItem>> list_pending_webhook_outbox(Db db, int limit);

// Records an outcome: "delivered" stamps the delivery and keeps the last error; "dead_letter" keeps
// the cut error and copies the item into a dead letter ("dlq") with `payload_json`, when the item
// exists; any other state is written with the cut error.
void mark_webhook_outbox(Db db, std::string_view outbox_id, std::string_view state, std::string_view error,
                         std::string_view payload_json);

// Records a failed post. True when this failure reached `attempt_limit` (kDefaultOutboxAttempts
// when below 1) and the item went to the dead letters, keeping its attempt count; otherwise the
// item is "retry" with the count raised and its next attempt after the back-off.
bool mark_webhook_outbox_retry(Db db, std::string_view outbox_id, std::string_view error, int attempt_limit);

// Makes the merchant's item "pending" again with no attempts, due at once, whatever its state.
// kNotFoundError when the merchant has no such item (another merchant's endpoint included).
[[nodiscard]] common::Status reset_webhook_outbox_for_merchant(Db db, std::string_view merchant_id,
                                                               std::string_view outbox_id);

// Queues the merchant's dead letter again as a new item with the next sequence number and the error
// "manual replay"; the dead letter stays. The new item's id; kNotFoundError when the merchant has no
// such dead letter.
[[nodiscard]] common::Result<std::string> replay_webhook_dead_letter_for_merchant(Db db, std::string_view merchant_id,
                                                                                  std::string_view dead_letter_id);

}  // namespace tarvel::merchant
