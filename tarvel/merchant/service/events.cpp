/*
 * Builds events, stores them and fans them out to webhook endpoints. A transfer change enters as a
 * record, is turned into its public JSON text, and reaches the emitter, which opens one
 * transaction for the event row and its queued deliveries. The filter check decides per endpoint
 * whether a delivery is queued.
 */
#include "tarvel/merchant/service/events.h"

#include "common/strings.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/records_json.h"
#include "tarvel/merchant/store/events.h"
#include "tarvel/merchant/store/webhook_endpoints.h"
#include "tarvel/merchant/store/webhook_outbox.h"

namespace tarvel::merchant {

bool event_allowed(std::string_view filter, std::string_view type) {
  filter = common::trim_space(filter);
  if (filter.empty() || filter == "*") return true;
  // For "wallet.*, transfer.failed" and type "transfer.failed", the first comma is at 8 and
  // "wallet.*" does not admit; dropping 9 characters leaves " transfer.failed", which equals the
  // type once trimmed. An empty entry, as after a trailing comma, equals only an empty type.
  while (true) {
    const std::size_t comma = filter.find(',');
    const std::string_view entry = common::trim_space(filter.substr(0, comma));
    if (entry == type) return true;
    if (entry.size() >= 2 && entry.ends_with(".*") && type.starts_with(entry.substr(0, entry.size() - 1))) return true;
    if (comma == std::string_view::npos) return false;
    filter.remove_prefix(comma + 1);
  }
}

Event new_event(const EventSubject& subject, std::string payload_json, common::Time now,
                common::RandomSource& random) {
  return Event{.id = new_id("evt", random), .merchant_id = std::string(subject.merchant_id),
               .type = std::string(subject.type), .object_type = std::string(subject.object_type),
               .object_id = std::string(subject.object_id), .payload_json = std::move(payload_json),
               .state = "pending", .created_at = now, .updated_at = now};
}

common::Result<Event> emit_event_json(Db db, const EventSubject& subject, std::string payload_json) {
  Event event = new_event(subject, std::move(payload_json), db.now());
  auto stored = db.atomically([&](Db tx) -> common::Status {
    // The event row goes in before the deliveries that carry its id.
    if (auto created = create_event(tx, event); !created) return created;
    auto endpoints = list_webhook_endpoints(tx, event.merchant_id);
    if (!endpoints) return common::fail(endpoints.error());
    for (const WebhookEndpoint& endpoint : *endpoints) {
      if (!event_allowed(endpoint.event_filter, event.type)) continue;
      // The text is read from the event, since the parameter was moved into it above.
      if (auto queued = record_webhook_outbox(tx, event.id, endpoint.id, event.merchant_id, event.payload_json);
          !queued) {
        return queued;
      }
    }
    return {};
  });
  if (!stored) return common::fail(stored.error());
  return event;
}

common::Status emit_transfer_event(Db db, std::string_view type, const Transfer& transfer) {
  auto emitted = emit_event(db, {transfer.merchant_id, type, "transfer", transfer.id}, transfer);
  if (!emitted) return common::fail(emitted.error());
  return {};
}

}  // namespace tarvel::merchant
