#pragma once
// The answer of "/quote-transfer": what a one-input transfer of the request would cost and whether
// it could be built, with every figure of the fee rule and the reason it could not, and nothing
// built, reserved or remembered.
//
// The quote takes the proof-spendable outputs as the scan finds them: it neither rebinds stored
// commitments to the chain's nor applies "selected_gidx" or "excluded_gidxs", as the build does.
// The preflight checks run in order; each that fails clears "can_send" and puts its text under
// "policy_vweight_error", so the answer names the last that failed; the soft weight cap only warns.
// A memo is priced but transfers do not carry it: a quote with one says "memo_dropped": true.
//
// Thread-safe; nothing is kept.

#include "common/error.h"
#include "tarvel/companion/json_exchange.h"
#include "tarvel/companion/requests.h"

namespace tarvel::companion {

// Errors: scan_client_outputs's, kAmountTooLargeError.
[[nodiscard]] common::Result<Answer> transfer_quote(const ClientTransferRequest& request);

}  // namespace tarvel::companion
