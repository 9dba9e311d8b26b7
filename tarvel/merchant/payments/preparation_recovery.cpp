/*
 * Finds a wallet's preparing transfer, pushes it one step under the wallet's lease and then reads
 * it again, so the answer rests on the stored row and not on what the step returned. The lookup
 * happens before the lease is taken, which is why the step gets only the transfer's id and loads
 * the row afresh.
 */
#include "tarvel/merchant/payments/preparation_recovery.h"

#include "tarvel/merchant/payments/preparation_advance.h"
#include "tarvel/merchant/payments/preparation_running.h"
#include "tarvel/merchant/payments/preparation_workflow.h"
#include "tarvel/merchant/payments/transfer_refresh.h"
#include "tarvel/merchant/store/transfers.h"

namespace tarvel::merchant {

common::Status step_preparing_transfer(const Service &service,
                                       std::string_view transfer_id) {
  auto current = get_transfer(service.store(), transfer_id);
  if (!current)
    return std::unexpected(std::move(current.error()));
  if (!*current || !is_preparation_state((*current)->state))
    return {};
  Transfer transfer = std::move(**current);
  // Asked before the advance because such a parent is in a preparation state too; with no workflow
  // to read, the advance would fail on it and leave it preparing.
  if (is_interrupted_split_parent(service, transfer)) {
    if (auto error =
            refresh_transfer(service, transfer.merchant_id, transfer.id)
                .error) {
      return std::unexpected(std::move(*error));
    }
    return {};
  }
  return advance_preparing_transfer(service, transfer);
}

common::Result<std::optional<Transfer>> recover_preparation_if_needed(const Service& service,
                                                                    std::string_view merchant_id,
                                                                    std::string_view wallet_id,
                                                                    std::string_view excluded_id) {
  auto active = active_preparing_transfer_for_wallet(service.store(), merchant_id, wallet_id, excluded_id);
  if (!active || !*active) return active;
  Transfer transfer = std::move(**active);

  // Inside the caller's own lease the step is skipped: the lease is not re-entrant, and its owner
  // (this very call chain) cannot release it while we wait.
  if (!service.wallet_locks().held_by_this_thread(transfer.wallet_id)) {
    const auto step = [&](std::string_view) {
      WorkflowResult outcome;
      // The error goes into the outcome, which is dropped with the lock's result: a failed step
      // shows only as a row that is still preparing.
      if (auto stepped = step_preparing_transfer(service, transfer.id);
          !stepped)
        outcome.error = std::move(stepped.error());
      return outcome;
    };
    (void)service.wallet_locks().with_wallet_workflow_lock(transfer.wallet_id, "prepare-advance", transfer.id, step);
  }

  // Read by id, not listed again, so another preparing transfer of the same wallet is not reported
  // in place of this one.
  auto reloaded = get_transfer(service.store(), transfer.id);
  if (!reloaded) return std::unexpected(std::move(reloaded.error()));
  if (!*reloaded || !is_preparation_state((*reloaded)->state)) return std::nullopt;
  return reloaded;
}

}  // namespace tarvel::merchant
