#include "tarvel/merchant/service/events.h"

#include "common/strings.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/store/events.h"
#include "tarvel/merchant/store/webhook_endpoints.h"
#include "tarvel/merchant/store/webhook_outbox.h"

namespace tarvel::merchant {

bool event_allowed(std::string_view filter, std::string_view type) {
  filter = common::trim_space(filter);
  if (filter.empty() || filter == "*") return true;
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

void queue_event_deliveries(Db db, const Event& event) {
  auto endpoints = list_webhook_endpoints(db, event.merchant_id);
  if (!endpoints) return;
  for (const WebhookEndpoint& endpoint : *endpoints) {
    if (event_allowed(endpoint.event_filter, event.type)) {
      record_webhook_outbox(db, event.id, endpoint.id, event.merchant_id, event.payload_json);
    }
  }
}

common::Result<Event> emit_event_json(const Service& service, const EventSubject& subject, std::string payload_json) {
  Event event = new_event(subject, std::move(payload_json), service.now());
  if (auto stored = create_event(service.store(), event); !stored) return common::fail(stored.error());
  queue_event_deliveries(service.store(), event);
  return event;
}

}  // namespace tarvel::merchant
