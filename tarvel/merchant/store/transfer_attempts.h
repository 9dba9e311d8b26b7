#pragma once
// Transfer attempts: one row per broadcast attempt of a transfer, created "queued" by the sender and
// updated with the transfer's state, the transaction id once known and the last error. States are
// canonicalised (transfer_state.h). Writes are side information: a failing statement is not
// reported.

#include <string>
#include <string_view>

#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

// Inserts a new attempt ("att") stamped now; its id, returned even when the insert failed.
std::string create_transfer_attempt(Db db, std::string_view transfer_id, std::string_view wallet_id,
                                    std::string_view state);

// Sets state and error (an empty error clears it), and the txid only when one is given. Nothing for
// a blank attempt id.
void update_transfer_attempt(Db db, std::string_view attempt_id, std::string_view state, std::string_view txid,
                             std::string_view error);

}  // namespace tarvel::merchant
