#pragma once
// The merchants' events. Every change to a merchant's objects (the merchant, its wallets, payment
// intents and transfers) is reported once through emit_event: the event is stored, written once
// and never changed, and queued for each of the merchant's active webhook endpoints whose filter
// admits its type (store/webhook_outbox.h, each with the merchant's next sequence number), all in
// one transaction. A change and its event are written in one transaction too (the caller's
// Db::atomically, which emit_event joins), so neither is ever stored without the other: a stop in
// between, or a failed endpoint listing, loses both, and the change is made again by whoever
// retries it (a later refresh or pass). The event list, the event stream and the webhook deliveries
// all read those rows, so what a merchant sees is what was stored.
//
// The payload is made public before it is stored (public_json.h): a transfer shows its public
// state word and no raw transaction, and any "raw_tx_hex" left anywhere in the payload is replaced
// by its size marker, so no event row, list, stream or webhook body ever carries one.
//
// Threading: any task may emit (request handlers, background passes); no lock of the service is
// taken, the store orders the writes and hands out sequence numbers.

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_writer.h"
#include "common/random.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/service/public_json.h"
#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

// What an event is about.
struct EventSubject {
  std::string_view merchant_id;
  std::string_view type;         // a dotted event word: "wallet.created", "transfer.failed", ...
  std::string_view object_type;  // "merchant", "wallet", "payment_intent" or "transfer"
  std::string_view object_id;
};

// Whether an endpoint's filter admits the event type. The filter, trimmed, is "*" or empty (every
// type), or a comma-separated list whose trimmed entries admit the type they equal, and, when they
// end in ".*" and hold more than that, every type that begins with the entry less its "*"
// ("transfer.*" admits "transfer.failed", not "transfer"). Nothing else admits: a lone "*" inside a
// list, a bare prefix. The type is compared exactly as given (case and blanks count).
bool event_allowed(std::string_view filter, std::string_view type);

// The stored text of a payload: its public form (public_for_json) as compact JSON with every
// "raw_tx_hex" redacted; empty when the value cannot be encoded.
template <typename T>
std::string event_payload_json(const T& payload) {
  auto text = common::to_json(public_for_json(payload));
  return text ? redact_event_payload_raw_tx_hex(*text) : std::string();
}

// A new event ("evt") about `subject`, "pending", created and updated at `now`, with
// `payload_json` (event_payload_json) as its payload; nothing is stored.
Event new_event(const EventSubject& subject, std::string payload_json, common::Time now,
                common::RandomSource& random = common::os_random());

// Stores a new event about `subject`, stamped with the store's now, with the payload text as given,
// and queues one delivery for each of its merchant's active endpoints, newest first, whose filter
// admits its type: all or nothing, inside `db`'s transaction when it is one. The event; else the
// first error (the endpoint listing's, an insert's) and nothing of it stored.
[[nodiscard]] common::Result<Event> emit_event_json(Db db, const EventSubject& subject, std::string payload_json);

// emit_event_json with the payload's stored text (event_payload_json).
template <typename T>
common::Result<Event> emit_event(Db db, const EventSubject& subject, const T& payload) {
  return emit_event_json(db, subject, event_payload_json(payload));
}

// emit_event of `type` about `transfer`, the transfer its payload; the error only.
[[nodiscard]] common::Status emit_transfer_event(Db db, std::string_view type, const Transfer& transfer);

}  // namespace tarvel::merchant
