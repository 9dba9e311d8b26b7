#pragma once
// The payment-intent endpoints of the merchant API: listing and creating a merchant's intents,
// reading and refreshing one, and the trusted local scanner's output reports. Each answers through
// write_json; a failure is {"error": text}. Handlers run after the request chain on any number of
// request tasks and hold no lock of their own.
//
// Session callers need the permission intent.write to create an intent, and a creation is audited;
// key callers are held to their scopes by the merchant guard. The scanner's path is guarded by the
// scanner token alone, which is trusted for every merchant.

#include "common/http_server.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// /api/v1/payment-intents, after the merchant guard (whatever the method): GET lists the merchant's
// intents, newest first ([] when none; a store error 500); POST creates one (create_payment_intent)
// and answers 201 with it (400 "bad json", or 400 with the refusal's text); other methods 405.
void handle_payment_intents(Service& service, common::http::Exchange& exchange);

// Below /api/v1/payment-intents/: the path is split first, so a missing id answers 404 "not found"
// before any guard. POST {id}/scanner-output is the scanner's report (scanner guard only, 400 "bad
// json", then record_scanner_output). Everything else passes the merchant guard: GET {id} answers
// the intent (404 "payment intent not found" also for another merchant's); POST {id}/refresh
// answers {"payment_intent", "wallet_status"} (400 with the refusal's text); any other shape 404.
void handle_payment_intent_detail(Service& service, common::http::Exchange& exchange);

}  // namespace tarvel::merchant
