#pragma once
// The merchants' events, paged by a cursor for the event stream.

#include <optional>
#include <string_view>
#include <vector>

#include "tarvel/merchant/records.h"
#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

// A limit of 0 or less asks list_events_since for this many events.
inline constexpr int kDefaultEventPage = 100;

[[nodiscard]] common::Status create_event(Db db, const Event& event);

// The merchant's events after the cursor (`since` in whole seconds, `after_id`), oldest first:
// those created after `since`, and those created in that second whose id is greater than
// `after_id` (text order). Order: created_at, then id. At most `limit` (kDefaultEventPage when 0 or
// less).
[[nodiscard]] common::Result<std::vector<Event>> list_events_since(Db db, std::string_view merchant_id,
                                                                   const common::Time& since,
                                                                   std::string_view after_id, int limit);
// The merchant's events newest `created_at` first; at most `limit` when it is above 0, else all.
[[nodiscard]] common::Result<std::vector<Event>> list_events(Db db, std::string_view merchant_id, int limit);

// Whether the merchant has an event of `type` about `object_id` created at `since` or later; the
// search reads the merchant's events from `since` on, not all of them.
[[nodiscard]] common::Result<bool> has_event_since(Db db, std::string_view merchant_id, std::string_view object_id,
                                                   std::string_view type, const common::Time& since);

}  // namespace tarvel::merchant
