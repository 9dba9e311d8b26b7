#pragma once
// The client-transfer endpoints: a client that keeps its wallet's keys has a transfer approved as
// an intent (client_transfer_intents.h), hands the signed transaction over for a one-shot relay
// with an entry in the merchant's ledger, or has a transaction it broadcast itself recorded by its
// txid. The raw transaction is never put into an answer, an event or the ledger. Answers carry
// fixed capability markers (TARVEL_...=1 under keys ending in "_marker"), content for clients that
// switches nothing.
//
// Callers pass the merchant guard (key callers need transfer.write) and, for dashboard sessions,
// the session policy gate below, after their body is decoded. Handlers run after the request chain
// on any number of request tasks.
//
// An intent is taken (moved "approved" -> "used" in one conditional store write) before its
// transaction is relayed, so of two submissions of one intent at most one reaches the node. A
// refusal the node answered gives it back (a client may rebuild after a key-image conflict and
// submit again); a relay whose outcome is unknown keeps it taken. A relay the node accepted while
// the ledger entry failed leaves it taken with no transfer; the record endpoint accepts such an
// intent, so the transfer can still be recorded by its txid (until the intent expires). Such an
// intent reads "used", not "approved".

#include <string_view>

#include "common/http_server.h"
#include "tarvel/merchant/http/guards.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// The session policy gate: true for a caller without a dashboard session. A session user needs
// transfer.write (else 403 "insufficient permission"), a step-up within the policy's
// high_risk_reauth_sec (900 s when not above 0; else 401 {"error":"step_up_required",
// "reauth_required":true} with the gate's marker) and, when the policy requires the allow-list, an
// "active" beneficiary for the trimmed recipient (else 403 {"error":"recipient not active in
// beneficiary allowlist"} with the marker); a policy that cannot be had answers 500 with the
// store's text. False once it has answered.
bool require_client_transfer_session_policy(const Service& service, common::http::Exchange& exchange,
                                            const MerchantCaller& caller, std::string_view to_address);

// POST /api/v1/client-transfer/intent: approves a transfer; 200 with the intent, its id, hash and
// expiry and the markers; 400 "bad json" or the creation's refusal.
void handle_client_transfer_intent(Service& service, common::http::Exchange& exchange);

// POST /api/v1/client-transfer/submit: reads the whole body up to 64 MiB (413 above it), refuses
// an idempotency key that already names a transfer of another transaction (400 {"error":
// "idempotency key already used for a different transfer"}), checks the submission against its
// intent, takes the intent, relays the transaction and records it. 200 once the node took the
// relay, "ledger_recorded" telling whether the ledger entry was made; every refusal before the relay
// or by the node carries "no_broadcast": true. A relay whose outcome is unknown (no answer, and the
// node's status of the transaction not had either) answers 400 with "no_broadcast": false and
// "broadcast_outcome": "unknown" and records nothing: the node may hold it, and the client submits
// the same transaction again (the node then takes it, or says that it holds it, and it is
// recorded once). Each relay leaves one line in the log: "[INFO] merchant client-signed transfer
// relayed: txid <hex> (wallet <id>, key "<key>")" before its record, or a [WARN] line with the
// refusal or the unknown outcome.
void handle_client_transfer_submit(Service& service, common::http::Exchange& exchange);

// POST /api/v1/client-transfer/record: checks the statement against its intent (also one taken by
// an accepted relay with no transfer yet, or one whose transfer has this txid), asks the node for
// the txid's status and records it, idempotently by txid; 200 with the transfer and the node's
// status, 400 with a refusal.
void handle_client_transfer_record(Service& service, common::http::Exchange& exchange);

// /api/v1/v19-migration/import-credit, any method, no guard: 410 with the removal notice.
void handle_removed_migration_import_credit(Service& service, common::http::Exchange& exchange);

}  // namespace tarvel::merchant
