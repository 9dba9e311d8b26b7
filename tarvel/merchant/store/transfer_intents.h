#pragma once
// Transfer intents: the server's approval of one transfer a client builds and signs itself,
// "approved" when created and "used" once a transfer was recorded against it. Rows are never
// deleted; expiry changes no state (the service refuses an expired intent).

#include <optional>
#include <string_view>

#include "tarvel/merchant/records.h"
#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

// Inserts the intent with all its fields. A second intent with the same hash for one merchant
// fails on the unique index.
[[nodiscard]] common::Status create_transfer_intent(Db db, const TransferIntent& intent);

// The intent with the trimmed id, or nothing.
[[nodiscard]] common::Result<std::optional<TransferIntent>> get_transfer_intent(Db db, std::string_view id);

// Marks the "approved" intent with the trimmed id used at `used_at` (its update time too). An
// unknown or already used intent is no error and changes nothing, so of two marks only the first
// counts.
[[nodiscard]] common::Status mark_transfer_intent_used(Db db, std::string_view id, const common::Time& used_at);

}  // namespace tarvel::merchant
