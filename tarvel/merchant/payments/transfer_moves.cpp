/*
 * Reads the transfer, runs the caller's write and reads the transfer again inside one transaction,
 * then compares the two states to decide whether an event is due.
 */
#include "tarvel/merchant/payments/transfer_moves.h"

#include "tarvel/merchant/service/events.h"
#include "tarvel/merchant/store/transfer_state.h"
#include "tarvel/merchant/store/transfers.h"

namespace tarvel::merchant {

common::Result<TransferMove> move_and_announce(Db db, std::string_view transfer_id, std::string_view state,
                                               std::string_view event,
                                               const std::function<common::Status(Db)>& write) {
  TransferMove move;
  auto moved = db.atomically([&](Db tx) -> common::Status {
    auto before = get_transfer(tx, transfer_id);
    if (!before) return common::fail(before.error());
    if (!*before) return common::fail(kNotFoundError);
    // The write gets `tx`, so the second read sees its effect and a later failure undoes it.
    if (auto written = write(tx); !written) return written;
    auto after = get_transfer(tx, transfer_id);
    if (!after) return common::fail(after.error());
    if (!*after) return common::fail(kNotFoundError);
    move.transfer = std::move(**after);
    const std::string target = canonical_transfer_state(state);
    // Canonical forms are compared, so a change between two stored states with the same canonical
    // form announces nothing.
    move.announced = !event.empty() && canonical_transfer_state(move.transfer.state) == target &&
                     canonical_transfer_state((*before)->state) != target;
    return move.announced ? emit_transfer_event(tx, event, move.transfer) : common::Status{};
  });
  // A failed emission arrives here with `move` already filled; the error is returned instead.
  if (!moved) return common::fail(moved.error());
  return move;
}

}  // namespace tarvel::merchant
