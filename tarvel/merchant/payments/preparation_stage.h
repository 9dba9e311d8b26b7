#pragma once
// Starting an automatic wallet preparation and sending one of its stages. A transfer the node's
// weight policy refuses is stored "preparing" behind a first stage: a self-send merging a batch of
// the wallet's outputs into one, so that a later send needs fewer inputs. Each stage is journaled
// under the transfer's id + ":prepare:" + its number (+ ":replan:" + n for the n-th retry of the
// stage), and is planned again only after a key-image conflict, which means a planned output was
// spent meanwhile; any other failure ends the stage.
//
// Threading: REQUIRES the caller holds the wallet's workflow lease.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_writer.h"
#include "tarvel/merchant/payments/preparation_workflow.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/service/service.h"
#include "tarvel/wallet/fee/preparation.h"
#include "tarvel/wallet/send/broadcast.h"

namespace tarvel::merchant {

// Attempts of one stage: the first plan and up to three replans after key-image conflicts.
inline constexpr int kStageAttempts = 4;

// A stage the node took (or may hold: a lost answer counts as sent, see journaled_send.h).
struct SentStage {
  std::string raw_hex;
  wallet::PreparationPlan plan;
  wallet::BroadcastStatus tx_status;
  wallet::Hash32 txid{};
};

// What a stage gave: the planner's rotation reached (also after a failure), and the stage or its
// error.
struct StageOutcome {
  std::int64_t selection_skip = 0;
  common::Result<SentStage> sent;
};

// Plans a batch of at most `max_inputs` of the wallet's outputs towards `target` (fee cap
// `max_fee`, the merchant's median fee for the sanity check), journals and broadcasts it. The
// carrier gives the journal key (its id) and the merchant (its merchant id) only. A key-image
// conflict releases the batch, syncs the wallet, moves the rotation past the batch's inputs (at
// least 1) and plans again, four attempts in all; a "rejected" location is a success here (the
// advance sees it when it polls). Errors: the planner's; the broadcast's (its batch released);
// "automatic wallet preparation hit repeated duplicate key image conflicts".
StageOutcome try_auto_preparation_stage(const Service& service, const WalletRecord& wallet, const Transfer& carrier,
                                        std::uint64_t target, int max_inputs, std::int64_t selection_skip,
                                        std::int64_t stage, std::uint64_t max_fee);

// A started preparation as the caller answers and the event reports it: "auto_preparation" true,
// "preparation_plan", "transfer" (its public form) and "tx_status", keys in that order.
struct PreparationStarted {
  Transfer transfer;
  wallet::PreparationPlan plan;
  wallet::BroadcastStatus tx_status;
};
void write_json(common::JsonWriter& writer, const PreparationStarted& started);

// Emits "transfer.preparing" for a stage sent (payload "preparation_plan", "transfer" and
// "tx_status"), inside `db`'s transaction when it is one; the error only.
[[nodiscard]] common::Status emit_transfer_preparing(Db db, const PreparationStarted& started);

// Sends stage 1 for `transfer` (stored "queued", or not yet stored), sized by the weight refusal
// that stopped its direct send (preparation_stage_size; none: the default size), capped by its max auto fee; then stores it
// (moves its row, or inserts it) "preparing" with status
// "preparation-stage-sent" and the start message, records the workflow in a job row, and emits
// "transfer.preparing", the three in one transaction. `transfer` is updated in place. Errors: the
// stage's (nothing stored); the store's when the change could not be stored (the stage stays sent,
// followed by the wallet's journal; nothing of the change written).
[[nodiscard]] common::Result<PreparationStarted> start_auto_preparation(const Service& service,
                                                                        const WalletRecord& wallet, Transfer& transfer,
                                                                        std::uint64_t manual_fee,
                                                                        const std::optional<wallet::PolicyVWeight>& refused);

// The start message of a workflow: "automatic wallet preparation stage 1 sent: <n> inputs -> <TVL>,
// preparation fee <TVL>; after confirmation the quote refreshes and the original transfer
// auto-sends; final fee cap <TVL>, workflow fee cap <TVL>".
std::string preparation_start_message(const wallet::PreparationPlan& plan, std::uint64_t max_auto_fee);

}  // namespace tarvel::merchant
