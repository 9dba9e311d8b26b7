/*
 * Moves a wallet's unfinished preparation forward by one advance call and tells whether it still
 * stands. It looks up an active transfer, advances it under the wallet's workflow lock, then reads
 * the row again, because the copy in hand may be out of date by then.
 */
#include "tarvel/merchant/service/preparation_recovery.h"

#include "tarvel/merchant/service/preparation_advance.h"
#include "tarvel/merchant/service/preparation_running.h"
#include "tarvel/merchant/service/preparation_workflow.h"
#include "tarvel/merchant/store/transfers.h"

namespace tarvel::merchant {

common::Result<std::optional<Transfer>> recover_preparation_if_needed(const Service& service,
                                                                    std::string_view merchant_id,
                                                                    std::string_view wallet_id,
                                                                    std::string_view excluded_id) {
  auto active = active_preparing_transfer_for_wallet(service, merchant_id, wallet_id, excluded_id);
  if (!active || !*active) return active;
  Transfer transfer = std::move(**active);

  // A thread already inside this wallet's lock skips the advance and goes straight to the reload.
  // The workflow's result is dropped, so after a failed step the stored state read below decides
  // the answer.
  if (!service.wallet_locks().held_by_this_thread(transfer.wallet_id)) {
    (void)service.wallet_locks().with_wallet_workflow_lock(transfer.wallet_id, "prepare-advance", transfer.id,
                                                           [&](std::string_view) {
                                                             WorkflowResult outcome;
                                                             if (auto step = advance_preparing_transfer(service, transfer);
                                                                 !step) {
                                                               outcome.error = std::move(step.error());
                                                             }
                                                             return outcome;
                                                           });
  }

  auto reloaded = get_transfer(service.store(), transfer.id);
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  // A row that is gone or has left the preparation states no longer counts: the caller is told
  // there is no active preparation.
  if (!*reloaded || !is_preparation_state((*reloaded)->state)) return std::nullopt;
  return reloaded;
}

}  // namespace tarvel::merchant
