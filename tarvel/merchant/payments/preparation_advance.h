#pragma once
// Moving a transfer that is being prepared one step along its workflow (preparation_workflow.h):
// poll the last stage's transaction; wait while it is young; count a failed stage (rejected, or
// unseen, unanswered or unconfirmed for more than 45 seconds), releasing its outputs; fail the
// transfer at the fourth failure in a row; otherwise, once the wallet has settled (or at once after
// a counted failure), send the transfer itself, or the next stage when the weight policy still
// refuses it. A maintenance run (final amount 0) completes once the wallet has settled.
//
// Every change is written before the call returns: the transfer row, and the workflow in its job
// row, so a restart loses nothing. Waiting messages are written only when their text changed.
// The final transaction is recorded on the row (txid, raw transaction, fee, weight; still
// "preparing") before it is broadcast, so that a stop between the broadcast and its outcome never
// leads to a second final: a step that finds a recorded final builds nothing and settles it first
// (settle_recorded_final), and while the final may still be mined nothing else is built. A final
// whose first broadcast the node refused, and asked again does not hold, reached no one: it is
// released at once (its inputs unfrozen, its journal entry closed, its record cleared); one whose
// broadcast answer was lost is kept as sent ("sending", inputs frozen).
//
// Threading: REQUIRES the caller holds the wallet's workflow lease; `transfer` is the caller's
// copy.

#include <chrono>

#include "common/error.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// A stage older than this (strictly) without confirmation counts as failed.
inline constexpr std::chrono::seconds kStageConfirmationWait{45};
// Failures of one stage in a row that the workflow tolerates; the next one fails the transfer.
inline constexpr int kStageRetryLimit = 3;

// One step for `transfer`; nothing for a transfer not in "preparing". Events: "transfer.preparing"
// (a further stage sent), "transfer.created" (the final transfer sent, also when the node answers
// "rejected"), "transfer.confirmed" (after it when confirmed, or when a maintenance run completes),
// "transfer.failed" (every move to failed). Errors: "wallet not found for preparing transfer", the
// workflow's ("empty workflow", the JSON reader's), the wallet sync's, the store's (the event of
// that step not emitted; "illegal transfer transition ..." for a transfer that left preparing
// meanwhile); and, after the transfer was stored as failed, the error that failed it.
[[nodiscard]] common::Status advance_preparing_transfer(const Service& service, Transfer& transfer);

// Settles the final a "preparing" transfer has recorded, if any, by follow_awaited_tx (its drop age
// kTransferDropAge from the final's record in the wallet's journal): the node holding it (asked, or after the stored
// bytes were sent again) moves the transfer on as its broadcast would have; a final that ended for
// good is cleared from the row with its inputs released and journal entry closed "rejected",
// leaving the transfer "preparing"; a dropped one fails the transfer ("expired_dropped",
// "transfer.failed", its holds let go) with no second final; otherwise it waits.
// Nothing for a transfer without a recorded final. Errors as advance_preparing_transfer's.
[[nodiscard]] common::Status settle_recorded_final(const Service& service, Transfer& transfer);

}  // namespace tarvel::merchant
