/*
 * Supplies a merchant's policy, building it from the configuration when none is stored. Every read
 * goes through get_or_create_policy, so even asking for the re-verification window can write a
 * row.
 */
#include "tarvel/merchant/accounts/policies.h"

#include "common/strings.h"
#include "tarvel/merchant/accounts/sessions.h"
#include "tarvel/merchant/store/merchant_policies.h"

namespace tarvel::merchant {
namespace {

// Trimming only decides whether the value is blank; a value that is used keeps its outer blanks.
std::string or_default(std::string_view value, std::string_view fallback) {
  return std::string(common::trim_space(value).empty() ? fallback : value);
}

}  // namespace

MerchantPolicy default_policy(const Service& service, std::string_view merchant_id) {
  const Config& cfg = service.config();
  // Read once, so both timestamps are equal.
  const common::Time now = service.now();
  return MerchantPolicy{.merchant_id = std::string(merchant_id),
                        .allowed_origins = cfg.allowed_origins,
                        .allowed_hosts = cfg.allowed_hosts,
                        .brand_name = or_default(cfg.brand_name, kDefaultBrandName),
                        .brand_tagline = or_default(cfg.brand_tagline, kDefaultBrandTagline),
                        .support_email = cfg.support_email,
                        .logo_url = cfg.logo_url,
                        .created_at = now,
                        .updated_at = now};
}

common::Result<MerchantPolicy> get_or_create_policy(const Service& service, std::string_view merchant_id) {
  auto stored = get_merchant_policy(service.store(), merchant_id);
  if (!stored) return common::fail(stored.error());
  // The outer layer is the store's result and the inner one tells whether a row exists; only a
  // missing row leads on to the default.
  if (*stored) return std::move(**stored);
  MerchantPolicy policy = default_policy(service, merchant_id);
  if (auto saved = upsert_merchant_policy(service.store(), policy); !saved) return common::fail(saved.error());
  return policy;
}

common::Duration high_risk_window(const Service& service, std::string_view merchant_id) {
  auto policy = get_or_create_policy(service, merchant_id);
  // A store error is not passed on: the caller still gets a window and cannot tell that the policy
  // was unavailable.
  return policy ? common::Duration(std::chrono::seconds(policy->high_risk_reauth_sec)) : kDefaultStepUpWindow;
}

}  // namespace tarvel::merchant
