#pragma once
// The allow-list of recipients as the security handlers drive it (after their permission and
// settings-lock checks): adding under the merchant policy's activation delay, and listing, which
// first activates the pending entries whose time has come.

#include <string_view>
#include <vector>

#include "tarvel/merchant/records.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

struct BeneficiaryInput {
  std::string_view address;
  std::string_view label;
  std::string_view note;
};

// Adds the trimmed address, label and note for the merchant, by `user_id`: "pending" until now plus
// the policy's activation delay when that is 1 s or more, else "active" at once with no activation
// time. Errors: "address required", the store's (the same address twice: the unique index).
[[nodiscard]] common::Result<Beneficiary> add_beneficiary(const Service& service, std::string_view merchant_id,
                                                          std::string_view user_id, const BeneficiaryInput& input);

// Activates the merchant's ready pending entries (a failure to is ignored), then lists all of them,
// newest first.
[[nodiscard]] common::Result<std::vector<Beneficiary>> read_beneficiaries(Store& store, std::string_view merchant_id);

// Whether the merchant's allow-list holds the trimmed address in state "active" (a pending entry,
// even one whose time has come, does not count). A store failure counts as no.
bool recipient_allowlisted(Store& store, std::string_view merchant_id, std::string_view address);

}  // namespace tarvel::merchant
