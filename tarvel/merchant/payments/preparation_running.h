#pragma once
// Telling that a wallet is already being prepared for an earlier transfer: a quote and a new
// transfer on that wallet then report the running preparation instead of starting a second one,
// which would spend the outputs the first one is merging.
//
// Threading: any task; no lease is taken here.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// The newest of the merchant's transfers on the wallet (ids compared exactly) whose state is
// "preparing" (is_preparation_state) and whose id is not `excluded_id` (any when empty); none when
// there is no such transfer. Errors: the store's listing.
[[nodiscard]] common::Result<std::optional<Transfer>> active_preparing_transfer_for_wallet(
    Store& store, std::string_view merchant_id, std::string_view wallet_id, std::string_view excluded_id);

// What a quote or a new transfer reports while `running` is being prepared. With its workflow
// readable (its own text, else the newest job row's): "wallet has an active automatic preparation
// in progress (<id>, stage=<n>, last_tx=<12 characters>, age=<age>); quote refresh and original
// transfer retry are automatic"; otherwise "wallet has an active automatic preparation in progress
// (<id>); quote will refresh automatically and the original transfer will continue after
// preparation confirms". Both hold "active automatic preparation", which the quote's status reads.
std::string running_preparation_note(const Service& service, const Transfer& running);

// The stored text of the transfer's preparation workflow: its own, else its newest job row's; empty
// when it has none (or the job rows cannot be read).
std::string preparation_workflow_text(const Service& service, const Transfer& transfer);

}  // namespace tarvel::merchant
