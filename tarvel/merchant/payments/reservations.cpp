/*
 * Holds a built transaction's inputs before broadcast, and undoes the wallet's side of a build
 * that will not be sent. Reserving reads the inputs the wallet recorded for the txid and asks the
 * merchant store for a row on each; anything short of all of them is an error, and the caller must
 * not broadcast. release_unsent_build touches only the wallet's own journal and frozen outputs,
 * not the reservation rows.
 */
#include "tarvel/merchant/payments/reservations.h"

#include "common/hex.h"
#include "common/strings.h"
#include "tarvel/merchant/store/input_reservations.h"
#include "tarvel/merchant/store/metrics.h"
#include "tarvel/wallet/send/journal.h"

namespace tarvel::merchant {

common::Result<std::vector<std::string>> reserve_transfer_inputs(const Service& service, const WalletRecord* wallet,
                                                                 std::string_view transfer_id,
                                                                 std::string_view attempt_id, common::Duration lifetime,
                                                                 const wallet::Hash32& txid) {
  // Has to come first: the wallet is dereferenced right below.
  if (wallet == nullptr || common::trim_space(transfer_id).empty()) {
    return common::fail("reservation requires wallet and transfer id");
  }
  const wallet::WalletRef ref = service.wallet_ref(*wallet);
  auto inputs = wallet::list_ring_wallet_sent_inputs_for_tx(ref.dir, txid, ref.options);
  if (!inputs) {
    record_metric(service.store(), "tarvel_input_reservation_missing_inputs_total", 1);
    return common::wrapf(std::move(inputs.error()), "read selected inputs for reservation");
  }
  // Zero inputs would otherwise pass the count check as 0 of 0 and report success with nothing
  // held.
  if (inputs->empty()) {
    record_metric(service.store(), "tarvel_input_reservation_missing_inputs_total", 1);
    return common::fail("selected inputs unavailable; refusing broadcast without output-level reservation");
  }
  const std::string txid_hex = common::to_hex(txid);
  auto reserved =
      create_output_reservations(service.store(), wallet->id, transfer_id, attempt_id, txid_hex, *inputs, lifetime);
  if (!reserved) return common::wrapf(std::move(reserved.error()), "reserve selected inputs");
  // The store reports a clash by returning fewer rows, not by an error: 3 inputs with one held
  // elsewhere give 2 of 3.
  if (reserved->size() != inputs->size()) {
    record_metric(service.store(), "tarvel_input_reservation_conflict_total", 1);
    // What this call did hold is let go now, not after the lifetime: the transaction is not sent.
    // Should that fail, the rows lapse with their lifetime.
    (void)update_reservations_for_attempt_tx(service.store(), attempt_id, txid_hex, "released");
    return common::fail("input reservation conflict: reserved {} of {} selected inputs", reserved->size(),
                        inputs->size());
  }
  record_metric(service.store(), "tarvel_wallet_reserved_outputs", static_cast<double>(reserved->size()));
  return std::move(*reserved);
}

// The two steps are independent: inputs are unfrozen even when the journal entry could not be
// closed.
void release_unsent_build(const wallet::WalletRef& wallet, const wallet::Hash32& txid, std::string_view last_status,
                          std::string_view error) {
  (void)wallet::update_sent_murok_native_state(wallet.dir, txid, wallet::kSentStateRejected, last_status, error,
                                               wallet.options);
  (void)wallet::clear_ring_wallet_frozen_for_tx(wallet.dir, txid, wallet.options);
}

}  // namespace tarvel::merchant
