#pragma once
// Merchant policies as the service reads them: the default a merchant starts from, copied from the
// configuration once (when the merchant is registered or its policy first read; later changes of
// the configuration do not reach stored policies), and the settings lock.

#include <string_view>

#include "common/http_server.h"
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

// False, after answering 403 {"error":"settings_locked","locked_until":<time>}, while the
// merchant's settings are locked, or 500 {"error":<the store's error>} when the policy can be
// neither read nor created (a gate that cannot tell stays shut); true otherwise.
bool ensure_settings_unlocked(const Service& service, common::http::Exchange& exchange,
                              std::string_view merchant_id);

}  // namespace tarvel::merchant
