#pragma once
// The merchants' security and branding policies, one row per merchant.

#include <optional>
#include <string_view>

#include "tarvel/merchant/records.h"
#include "tarvel/merchant/store/store.h"

namespace tarvel::merchant {

// Inserts the policy, or replaces every column of the merchant's stored one but `created_at`.
[[nodiscard]] common::Status upsert_merchant_policy(Db db, const MerchantPolicy& policy);
[[nodiscard]] common::Result<std::optional<MerchantPolicy>> get_merchant_policy(Db db, std::string_view merchant_id);

}  // namespace tarvel::merchant
