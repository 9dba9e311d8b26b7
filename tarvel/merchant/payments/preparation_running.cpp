/*
 * Looks up the transfer a wallet is being prepared for and words the note about it, reading the
 * store without changing it. The note takes its stage, txid and age from the workflow text, and
 * falls back to a shorter wording when that text does not parse.
 */
#include "tarvel/merchant/payments/preparation_running.h"

#include <fmt/format.h>

#include "common/strings.h"
#include "tarvel/merchant/payments/preparation_workflow.h"
#include "tarvel/merchant/store/transfers.h"
#include "tarvel/merchant/store/workflow_jobs.h"

namespace tarvel::merchant {

common::Result<std::optional<Transfer>> active_preparing_transfer_for_wallet(Store& store, std::string_view merchant_id,
                                                                             std::string_view wallet_id,
                                                                             std::string_view excluded_id) {
  auto transfers = list_open_transfers(store, merchant_id);
  if (!transfers) return std::unexpected(transfers.error());
  // The first match counts as the newest, which relies on the listing giving newer transfers
  // first.
  for (Transfer& transfer : *transfers) {
    if (transfer.merchant_id == merchant_id && transfer.wallet_id == wallet_id &&
        is_preparation_state(transfer.state) && (excluded_id.empty() || transfer.id != excluded_id)) {
      return std::move(transfer);
    }
  }
  return std::nullopt;
}

std::string preparation_workflow_text(const Service& service, const Transfer& transfer) {
  // White space alone counts as no text. start_auto_preparation clears the transfer's own text, so
  // a transfer it has just started is answered from the job row.
  if (!common::trim_space(transfer.workflow_json).empty()) return transfer.workflow_json;
  return latest_preparation_workflow(service.store(), transfer.id).value_or(std::string());
}

std::string running_preparation_note(const Service& service, const Transfer& running) {
  const auto workflow = unmarshal_preparation_workflow(preparation_workflow_text(service, running));
  if (!workflow) {
    return fmt::format(
        "wallet has an active automatic preparation in progress ({}); quote will refresh automatically and the "
        "original transfer will continue after preparation confirms",
        running.id);
  }
  // A stage sent 90 seconds ago reads 1m30s; a sent time of 0 reads 0s.
  return fmt::format(
      "wallet has an active automatic preparation in progress ({}, stage={}, last_tx={}, age={}); quote refresh and "
      "original transfer retry are automatic",
      running.id, workflow->stage, short_txid(workflow->last_preparation_txid),
      age_text(preparation_age_seconds(*workflow, service.now())));
}

}  // namespace tarvel::merchant
