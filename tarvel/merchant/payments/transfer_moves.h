#pragma once
// A transfer's move to a state that is announced: the write, the reading of what it left, and the
// event, in one transaction. The state before the write is read inside that transaction too, so of
// two callers racing one transfer to the same state (a request's refresh and the runtime pass, two
// cancels) exactly one announces it, and a stop never separates a move from its event.
//
// Threading: any task; the store orders the transactions.

#include <functional>
#include <string_view>

#include "common/error.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

// What a move left.
struct TransferMove {
  Transfer transfer;       // as stored afterwards
  bool announced = false;  // this call emitted the event
};

// Runs `write` on the transfer `transfer_id`, then emits `event` with the transfer as stored
// afterwards when its canonical state is now `state` and was not before; all or nothing. An empty
// `event` announces nothing. Errors: kNotFoundError (the transfer is gone), `write`'s, the store's,
// the emission's.
[[nodiscard]] common::Result<TransferMove> move_and_announce(Db db, std::string_view transfer_id,
                                                             std::string_view state, std::string_view event,
                                                             const std::function<common::Status(Db)>& write);

}  // namespace tarvel::merchant
