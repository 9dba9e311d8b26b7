#pragma once
// Merchant policies as the service reads them: the default a merchant starts from, copied from the
// configuration once (when the merchant is registered or its policy first read; later changes of
// the configuration do not reach stored policies), and the settings lock.

#include <string_view>

#include "common/duration.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// No allow-list required, activation delay 86400 s, re-verification 900 s, the configured brand
// name and tagline (their defaults when blank), support e-mail, logo and allowed lists as
// configured, no settings lock, created and updated now.
MerchantPolicy default_policy(const Service& service, std::string_view merchant_id);

// The stored policy, or the default one, stored now. Store errors are returned.
[[nodiscard]] common::Result<MerchantPolicy> get_or_create_policy(const Service& service,
                                                                  std::string_view merchant_id);

// The re-verification window of the merchant's high-risk actions: its policy's
// high_risk_reauth_sec (zero or less meaning kDefaultStepUpWindow, as require_step_up reads it), or
// kDefaultStepUpWindow when no policy can be had.
common::Duration high_risk_window(const Service& service, std::string_view merchant_id);

}  // namespace tarvel::merchant
