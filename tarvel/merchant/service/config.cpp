/*
 * Puts defaults in place of unset settings and tells whether the environment names a production
 * deployment. What counts as unset depends on the field: blank text, a duration or count that is
 * not positive, or exactly zero for the port.
 */
#include "tarvel/merchant/service/config.h"

#include <chrono>

#include "common/strings.h"

namespace tarvel::merchant {
namespace {

// Trimming serves the test only: a value that is kept keeps its spaces, so " Shop " stays as it
// is.
void default_text(std::string& value, std::string_view fallback) {
  if (common::trim_space(value).empty()) value = fallback;
}

void default_duration(common::Duration& value, common::Duration fallback) {
  if (value <= common::Duration::zero()) value = fallback;
}

}  // namespace

void apply_defaults(Config& config) {
  using namespace std::chrono_literals;
  default_text(config.rpc_url, kDefaultRPCURL);
  default_duration(config.rpc_timeout, 10s);
  if (config.default_fee_safety <= 0) config.default_fee_safety = 1.5;
  if (config.default_currency.empty()) config.default_currency = kDefaultCurrency;
  default_duration(config.webhook_interval, 5s);
  default_duration(config.webhook_http_timeout, 10s);
  if (config.webhook_max_attempts <= 0) config.webhook_max_attempts = 10;
  default_duration(config.dashboard_session_ttl, 12h);
  default_duration(config.background_sync_interval, 10s);
  default_text(config.brand_name, kDefaultBrandName);
  default_text(config.brand_tagline, kDefaultBrandTagline);
  default_text(config.data_encryption_key_env, kDefaultDataEncryptionKeyEnv);
  if (config.smtp_port == 0) config.smtp_port = 587;
  // Each seed falls back on its own to the default at the same index, so both arrays must have the
  // same length.
  for (std::size_t i = 0; i < config.seed_addresses.size(); ++i) {
    default_text(config.seed_addresses[i], kDefaultSeedAddresses[i]);
  }
  default_text(config.seed_dns_zone, kDefaultSeedDnsZone);
}

bool is_production_runtime(const params::EnvLookup& env) {
  for (const std::string_view name : kDeploymentVariables) {
    const auto value = env(std::string(name));
    // An unset or unrecognised variable does not settle the answer; the later names are still
    // read.
    if (!value) continue;
    const std::string word = common::to_lower(common::trim_space(*value));
    if (word == "production" || word == "prod" || word == "mainnet-prod" || word == "commercial-prod") return true;
  }
  return false;
}

}  // namespace tarvel::merchant
