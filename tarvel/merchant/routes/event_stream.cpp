#include "tarvel/merchant/routes/event_stream.h"

#include <string>
#include <vector>

#include "tarvel/merchant/http/guards.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/store/events.h"

namespace tarvel::merchant {
namespace {

constexpr std::string_view kPing = ": ping\n\n";

// Where a stream has got to: the creation second and id of the last event sent.
struct Cursor {
  common::Time since;
  std::string after_id;
};

// The frames of one poll, the cursor moved past them; empty when the poll failed or found none.
// Events of the current second wait for the next poll: one emitted later in this second may sort
// before them by id, and the cursor, once past them, would skip it for good.
std::string poll_frames(const Service& service, std::string_view merchant_id, Cursor& cursor) {
  const std::int64_t this_second = service.now().unix_seconds();
  auto events = list_events_since(service.store(), merchant_id, cursor.since, cursor.after_id, kEventStreamBatch);
  std::string frames;
  if (!events) return frames;
  for (const Event& event : *events) {
    if (event.created_at.unix_seconds() >= this_second) break;
    const auto data = common::to_json(event);
    frames.append("id: ").append(event.id).append("\nevent: ").append(event.type).append("\ndata: ");
    frames.append(data ? *data : std::string("{}")).append("\n\n");
    cursor = Cursor{.since = event.created_at, .after_id = event.id};
  }
  return frames;
}

}  // namespace

void handle_events(Service& service, common::http::Exchange& exchange) {
  const auto caller = require_merchant(service, exchange);
  if (!caller) return;
  auto events = list_events(service.store(), caller->merchant.id, kEventListLimit);
  if (!events) {
    write_err(exchange, 500, events.error().message());
    return;
  }
  write_json(exchange, 200, *events);
}

void handle_event_stream(Service& service, common::http::Exchange& exchange) {
  const auto caller = require_merchant(service, exchange);
  if (!caller) return;
  common::http::Headers headers;
  headers.set("Content-Type", "text/event-stream");
  headers.set("Cache-Control", "no-cache");
  headers.set("Connection", "keep-alive");
  headers.set("X-Accel-Buffering", "no");
  if (!exchange.respond_stream(200, std::move(headers))) return;

  common::Clock& clock = service.store().clock();
  const std::int64_t start = (clock.now() - kEventStreamLookback).unix_seconds();
  Cursor cursor{.since = common::Time::from_unix(start), .after_id = {}};
  const std::stop_token stop = exchange.stop_token();
  while (true) {
    if (!exchange.write_stream(poll_frames(service, caller->merchant.id, cursor))) return;
    if (!clock.sleep(kEventStreamTick, stop)) return;
    if (!exchange.write_stream(kPing)) return;
  }
}

}  // namespace tarvel::merchant
