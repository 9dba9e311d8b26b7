#pragma once
// The merchants' allow-lists of recipient addresses. A beneficiary added under an activation delay
// waits "pending" until its activation time has passed and the list is read (or it is activated by
// hand); users of the allow-list accept only "active" ones.

#include <optional>
#include <string_view>
#include <vector>

#include "tarvel/merchant/records.h"
#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

// Inserts the beneficiary as given; the same address twice in one merchant fails on the unique index.
[[nodiscard]] common::Status create_beneficiary(Db db, const Beneficiary& beneficiary);
// Sets state, activation time (zero: unset) and `updated_at` = now on the merchant's row with that
// id; another merchant's id, or an unknown one, changes nothing and is no error.
[[nodiscard]] common::Status update_beneficiary_state(Db db, std::string_view merchant_id, std::string_view id,
                                                      std::string_view state, common::Time activation_at);
// The merchant's beneficiary with exactly that address, or nothing.
[[nodiscard]] common::Result<std::optional<Beneficiary>> get_beneficiary_by_address(Db db,
                                                                                   std::string_view merchant_id,
                                                                                   std::string_view address);
// The merchant's beneficiaries, newest `created_at` first.
[[nodiscard]] common::Result<std::vector<Beneficiary>> list_beneficiaries(Db db, std::string_view merchant_id);
// Makes "active" (updated `now`) the merchant's pending rows whose activation time is set and at or
// before `now`.
[[nodiscard]] common::Status activate_ready_beneficiaries(Db db, std::string_view merchant_id, common::Time now);

}  // namespace tarvel::merchant
