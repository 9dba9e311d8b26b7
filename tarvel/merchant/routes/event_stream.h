#pragma once
// A merchant's events over the web API: the latest as a list, and all new ones live as a
// server-sent event stream. Both read the stored event rows (events.h), whose payloads were made
// public when they were emitted.
//
// Each open stream is one request task with its own cursor; streams share nothing but the store.
// Its waits run on the store's clock, so tests drive a stream with a FakeClock.

#include "common/duration.h"
#include "common/http_server.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// Events of one list answer, and events sent per poll of a stream.
inline constexpr int kEventListLimit = 100;
inline constexpr int kEventStreamBatch = 50;
// A stream's period between polls, and how far back a new stream starts.
inline constexpr common::Duration kEventStreamTick = std::chrono::seconds(2);
inline constexpr common::Duration kEventStreamLookback = std::chrono::seconds(30);

// /api/v1/events, any method, after the merchant guard: the merchant's kEventListLimit newest
// events, newest first (500 with the store's text when the list fails).
void handle_events(Service& service, common::http::Exchange& exchange);

// /api/v1/stream, any method, after the merchant guard: a "text/event-stream" answer ("Cache-Control:
// no-cache", "Connection: keep-alive", "X-Accel-Buffering: no"). The cursor starts
// kEventStreamLookback before now (whole seconds), with no id; a Last-Event-ID header is not read.
// Each poll sends up to kEventStreamBatch of the merchant's events after the cursor, oldest first,
// as "id: <id>", "event: <type>", "data: <the event as one line of JSON>" and a blank line, moving
// the cursor past each; a poll the store fails sends nothing and keeps the cursor. Events of the
// second the poll runs in wait for the next poll, so an event that a later emission of the same
// second sorts after is never skipped. Between polls
// the stream waits kEventStreamTick and then sends ": ping" and a blank line. It ends when the
// server stops or a write finds the client gone.
void handle_event_stream(Service& service, common::http::Exchange& exchange);

}  // namespace tarvel::merchant
