#pragma once
// Reading payment intents and moving their state; lookups that find no row answer nothing.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tarvel/merchant/records.h"
#include "tarvel/merchant/store/list_pages.h"
#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

// Inserts the intent with all its fields as given (the address pool's allocation is the service's
// way in: address_pool.h).
[[nodiscard]] common::Status create_payment_intent(Db db, const PaymentIntent& intent);
[[nodiscard]] common::Result<std::optional<PaymentIntent>> get_payment_intent(Db db, std::string_view id);
// A page of the merchant's intents in every state, in list order (list_pages.h): at most `rows`,
// after `after` (from the newest when nothing).
[[nodiscard]] common::Result<ListPage<PaymentIntent>> list_payment_intents_page(
    Db db, std::string_view merchant_id, const std::optional<ListPosition>& after, int rows = kListPageRows);
// The merchant's intents that are neither "confirmed" nor "expired", in list order, read through an
// index that holds only such rows: what a runtime pass refreshes, at a cost that does not grow with
// the settled ones.
[[nodiscard]] common::Result<std::vector<PaymentIntent>> list_open_payment_intents(Db db, std::string_view merchant_id);
// Sets state, credited amount and confirmation time (a zero time clears an earlier one), updated
// now. An id that no row has is no error and changes nothing.
[[nodiscard]] common::Status update_payment_intent_state(Db db, std::string_view id, std::string_view state,
                                                         std::uint64_t credited_amount,
                                                         const common::Time& confirmed_at);
// Moves the intent to "confirmed" with the credited amount and confirmation time, updated now, but
// only while it is not "confirmed" yet: of racing callers exactly one sees true, so the one whose
// write moved the row is the one that announces the confirmation. False for an intent confirmed
// before or an id that no row has.
[[nodiscard]] common::Result<bool> confirm_payment_intent(Db db, std::string_view id, std::uint64_t credited_amount,
                                                          const common::Time& confirmed_at);

}  // namespace tarvel::merchant
