#pragma once
// Transfer attempts: one row per broadcast attempt of a transfer, created "queued" by the sender and
// updated with the transfer's state, the transaction id once known and the last error. States are
// canonicalised (transfer_state.h). The attempt follows its transfer, so callers write both in one
// transaction (Db::atomically) and report a failure of either.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

// Inserts a new attempt ("att") stamped now; its id.
[[nodiscard]] common::Result<std::string> create_transfer_attempt(Db db, std::string_view transfer_id,
                                                                  std::string_view wallet_id, std::string_view state);

// Sets state and error (an empty error clears it), and the txid only when one is given. Nothing for
// a blank attempt id.
[[nodiscard]] common::Status update_transfer_attempt(Db db, std::string_view attempt_id, std::string_view state,
                                                     std::string_view txid, std::string_view error);

// Sets state and error on every attempt of the transfer that has not ended ("queued", "preparing"
// or "sending"): the close of a transfer whose sender stopped and so never closed its attempt.
[[nodiscard]] common::Status close_open_transfer_attempts(Db db, std::string_view transfer_id, std::string_view state,
                                                          std::string_view error);

// Deletes every attempt of the transfer: part of the withdrawal of a transfer that was never started
// (transfers.h, delete_queued_transfer), in its transaction.
[[nodiscard]] common::Status delete_transfer_attempts(Db db, std::string_view transfer_id);

// The id of the transfer's newest attempt that has not ended ("queued", "preparing" or "sending");
// nullopt when it has none.
[[nodiscard]] common::Result<std::optional<std::string>> open_transfer_attempt(Db db, std::string_view transfer_id);

}  // namespace tarvel::merchant
