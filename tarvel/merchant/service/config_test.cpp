/*
 * Checks which setting values count as unset and which deployment names mean production. The first
 * test runs apply_defaults on a config of unset values and on one of given values, so a default
 * that is missing or too eager shows up. The second feeds small maps to is_production_runtime
 * through a lookup, without touching the process environment.
 */
#include "tarvel/merchant/service/config.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace tarvel::merchant {
namespace {

using namespace std::chrono_literals;

TEST(MerchantConfig, DefaultsFillOnlyWhatIsUnset) {
  // Fields not assigned here keep their empty or zero initial value; the assigned ones cover the
  // other forms of unset, blank text and negative numbers.
  Config unset;
  unset.dashboard_session_ttl = -5s;
  unset.brand_name = "  ";
  unset.data_encryption_key_env = "\t";
  unset.rpc_url = " ";
  unset.webhook_interval = -1s;
  unset.default_fee_safety = -2;
  unset.webhook_max_attempts = -3;
  apply_defaults(unset);
  EXPECT_EQ(unset.rpc_url, "http://127.0.0.1:28555");
  EXPECT_EQ(unset.rpc_timeout, 10s);
  EXPECT_EQ(unset.default_fee_safety, 1.5);
  // This one has no default to fill in: 0 already means no ceiling.
  EXPECT_EQ(unset.default_max_auto_fee, 0u);
  EXPECT_EQ(unset.default_currency, "TARVEL");
  EXPECT_EQ(unset.webhook_interval, 5s);
  EXPECT_EQ(unset.webhook_http_timeout, 10s);
  EXPECT_EQ(unset.webhook_max_attempts, 10);
  EXPECT_EQ(unset.dashboard_session_ttl, 12h);
  EXPECT_EQ(unset.background_sync_interval, 10s);
  EXPECT_EQ(unset.brand_name, "Tarvel Wallet Console");
  EXPECT_EQ(unset.brand_tagline, "Commercial control plane for Tarvel wallets");
  EXPECT_EQ(unset.data_encryption_key_env, "TARVEL_DATA_ENCRYPTION_KEY");
  EXPECT_EQ(unset.smtp_port, 587);
  EXPECT_EQ(unset.seed_addresses, (std::array<std::string, 3>{"127.0.0.1:28444", "127.0.0.2:28444", "127.0.0.3:28444"}));
  EXPECT_EQ(unset.seed_dns_zone, "localhost");

  Config given;
  given.dashboard_session_ttl = 30min;
  given.background_sync_interval = 1s;
  given.brand_name = "Shop";
  given.brand_tagline = "Ours";
  given.data_encryption_key_env = "SHOP_KEY";
  given.smtp_port = -1;  // kept: only 0 means unset
  given.default_currency = " ";  // kept: only the empty text means unset
  // Below the default of 1.5 but positive, so it is kept; only zero and negative values are
  // replaced.
  given.default_fee_safety = 0.25;
  given.webhook_interval = 2s;
  given.seed_addresses = {"192.0.2.1:28444", " ", "192.0.2.3:28444"};
  given.seed_dns_zone = "seeds.example";
  apply_defaults(given);
  EXPECT_EQ(given.seed_addresses, (std::array<std::string, 3>{"192.0.2.1:28444", "127.0.0.2:28444", "192.0.2.3:28444"}));
  EXPECT_EQ(given.seed_dns_zone, "seeds.example");
  EXPECT_EQ(given.default_currency, " ");
  EXPECT_EQ(given.default_fee_safety, 0.25);
  EXPECT_EQ(given.webhook_interval, 2s);
  EXPECT_EQ(given.dashboard_session_ttl, 30min);
  EXPECT_EQ(given.background_sync_interval, 1s);
  EXPECT_EQ(given.brand_name, "Shop");
  EXPECT_EQ(given.brand_tagline, "Ours");
  EXPECT_EQ(given.data_encryption_key_env, "SHOP_KEY");
  EXPECT_EQ(given.smtp_port, -1);
}

TEST(MerchantConfig, ProductionIsNamedByTheDeploymentVariables) {
  using Env = std::map<std::string, std::string>;
  // The whole word must match, so "production-like" is not production, while " Production " is
  // once trimmed and lower-cased.
  const std::pair<Env, bool> cases[] = {
      {{}, false},
      {{{"APP_ENV", " Production "}}, true},
      {{{"APP_ENV", "staging"}}, false},
      {{{"TARVEL_ENV", "prod"}}, true},
      {{{"TARVEL_MODE", "MAINNET-PROD"}}, true},
      {{{"ENVIRONMENT", "commercial-prod"}}, true},
      {{{"TARVEL_ENV", "staging"}, {"ENVIRONMENT", "production"}}, true},  // any one of them
      {{{"TARVEL_ENV", "production-like"}}, false},
      {{{"APP_ENV", ""}}, false},
  };
  for (const auto& [env, production] : cases) {
    const auto lookup = [&env](const std::string& name) -> std::optional<std::string> {
      // A name missing from the map reads as unset, which differs from APP_ENV set to ""; both
      // give false.
      const auto found = env.find(name);
      return found == env.end() ? std::nullopt : std::optional(found->second);
    };
    // The map is sorted by name, so a failure in the row with two variables prints ENVIRONMENT's
    // value, "production".
    EXPECT_EQ(is_production_runtime(lookup), production) << (env.empty() ? "(none)" : env.begin()->second);
  }
}

}  // namespace
}  // namespace tarvel::merchant
