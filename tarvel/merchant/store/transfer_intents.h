#pragma once
// Transfer intents: the server's approval of one transfer a client builds and signs itself,
// "approved" when created and "used" once a transfer was recorded against it. Rows are never
// deleted; expiry changes no state (the service refuses an expired intent).

#include <optional>
#include <string>
#include <string_view>

#include "tarvel/merchant/records.h"
#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

// Inserts the intent with all its fields. A second intent with the same hash for one merchant
// fails on the unique index.
[[nodiscard]] common::Status create_transfer_intent(Db db, const TransferIntent& intent);

// The intent with the trimmed id, or nothing.
[[nodiscard]] common::Result<std::optional<TransferIntent>> get_transfer_intent(Db db, std::string_view id);

// Moves the "approved" intent with the trimmed id to "used" at `used_at` (its update time too), in
// one conditional statement, and tells whether it moved: of any number of racing marks (threads or
// processes) exactly one sees true. An unknown or already used intent is no error and changes
// nothing. Taking an intent before its transaction is relayed is such a mark.
[[nodiscard]] common::Result<bool> mark_transfer_intent_used(Db db, std::string_view id, const common::Time& used_at);

// Gives a taken intent back: the "used" intent with the trimmed id returns to "approved" (no use
// time, updated at `now`) unless a transfer was recorded against it, in one conditional statement.
// Whether it moved.
[[nodiscard]] common::Result<bool> release_transfer_intent(Db db, std::string_view id, const common::Time& now);

// The txid of a transfer recorded against the intent with the trimmed id, or nothing when none was.
[[nodiscard]] common::Result<std::optional<std::string>> transfer_intent_txid(Db db, std::string_view id);

}  // namespace tarvel::merchant
