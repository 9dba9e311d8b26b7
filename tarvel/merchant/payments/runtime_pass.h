#pragma once
// The runtime pass: what keeps the service's objects moving without a caller. The runtime loop
// (Service::start_background) runs one pass every background_sync_interval; the health, runtime and
// metrics answers read its outcome (Service::snapshot_runtime).
//
// A pass first asks the node for its height and logs a change of whether it answers ("[WARN]
// merchant node: unreachable: <error>", then "merchant node: reachable again"), expires lapsed
// input reservations and API-key rotations and prunes the request counters, then walks every
// merchant, newest first: each wallet that is not deleted is synced from
// the node (a "payment_intent" wallet is then offered receive-side maintenance), each payment
// intent that is neither "confirmed" nor "expired" is refreshed (reading the sync of its wallet the
// pass has just made), and each transfer that is not final is moved on. Intents and transfers are
// read through indexes that hold only the open ones, newest first, so a settled row costs a pass
// nothing; the store's connection is taken per operation, so a request waits for at most one unit
// of the pass's work, never the whole pass. A preparing transfer is moved inside its wallet's lease (kind
// "runtime-prepare-advance"): a split parent cut short by a stop is settled through its children,
// any other advanced one step. Every other open transfer is refreshed from the node (one a stopped
// creation left "queued" is settled there, transfer_refresh.h), and one that this refresh shows
// confirmed has its wallet synced once more, so the spent outputs leave the balance within the same
// pass. A transfer still "sending" kOverdueSendAge after its creation is logged once with a [WARN]
// line.
//
// Only the first error of a pass is kept; the pass goes on past it, and a listing that fails skips
// that part of that merchant. A pass whose merchant list cannot be read stores that error with zero
// counts. The outcome replaces the service's runtime state whole, so a clean pass clears an earlier
// error. Events are emitted by the operations the pass calls, never counted: "events_emitted" stays
// 0.
//
// Threading: one pass at a time (the loop never overlaps its passes); it runs alongside request
// tasks, and shares a wallet's work with them only through the leases the called operations take.

#include <chrono>
#include <stop_token>

#include "common/duration.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// How long the per-minute usage counters of API keys are kept. Nothing in the service reads them;
// a month is left for an operator looking into a key's traffic.
inline constexpr common::Duration kAPIKeyUsageRetention = std::chrono::hours(24 * 30);

// A transfer "sending" longer than this after its creation is reported to the operator once.
inline constexpr common::Duration kOverdueSendAge = std::chrono::minutes(10);

// What the maintenance offered to a synced "payment_intent" wallet is recorded as started by.
inline constexpr std::string_view kRuntimeMaintenanceTrigger = "runtime-receive-maintenance";

// One pass, as above, ending with Service::record_runtime. When `stop` is requested the pass ends
// after the item in hand and records nothing, so the last state stays that of a whole pass.
void process_runtime_pass(Service& service, std::stop_token stop = {});

}  // namespace tarvel::merchant
