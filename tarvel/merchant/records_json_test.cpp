#include "tarvel/merchant/records_json.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvel::merchant {
namespace {

// The keys, their order and what is left out when empty: the dashboard and scripts read these.
TEST(AccountJson, KeysAndTheZeroTime) {
  const common::Time t = common::Time::from_unix(1'800'000'000);
  const User user{.id = "usr_1", .merchant_id = "mrc_1", .email = "ann@shop.example", .display_name = "Ann",
                  .role = "owner", .state = "active", .created_at = t, .updated_at = t};
  EXPECT_EQ(common::to_json(user).value_or("error"),
            R"({"id":"usr_1","merchant_id":"mrc_1","email":"ann@shop.example","display_name":"Ann","role":"owner",)"
            R"("state":"active","email_verified_at":"0001-01-01T00:00:00Z","last_login_at":"0001-01-01T00:00:00Z",)"
            R"("password_changed_at":"0001-01-01T00:00:00Z","created_at":"2027-01-15T08:00:00Z",)"
            R"("updated_at":"2027-01-15T08:00:00Z","twofa_enabled":false})");
  const Beneficiary beneficiary{.id = "ben_1", .merchant_id = "mrc_1", .address = "tvlr1x", .label = "L",
                                .state = "active", .created_at = t, .updated_at = t};
  EXPECT_EQ(common::to_json(std::vector{beneficiary}).value_or("error"),
            R"([{"id":"ben_1","merchant_id":"mrc_1","address":"tvlr1x","label":"L","state":"active",)"
            R"("activation_at":"0001-01-01T00:00:00Z","created_at":"2027-01-15T08:00:00Z",)"
            R"("updated_at":"2027-01-15T08:00:00Z"}])");
  const UserSession session{.id = "sess_1", .user_id = "usr_1", .merchant_id = "mrc_1", .state = "active",
                            .device_label = "Android", .created_at = t};
  EXPECT_EQ(common::to_json(session).value_or("error"),
            R"({"id":"sess_1","user_id":"usr_1","merchant_id":"mrc_1","state":"active","device_label":"Android",)"
            R"("created_at":"2027-01-15T08:00:00Z","last_seen_at":"0001-01-01T00:00:00Z",)"
            R"("expires_at":"0001-01-01T00:00:00Z","step_up_at":"0001-01-01T00:00:00Z"})");
  const MerchantPolicy policy{.merchant_id = "mrc_1", .brand_name = "Shop"};
  EXPECT_EQ(common::to_json(policy).value_or("error"),
            R"({"merchant_id":"mrc_1","require_beneficiary_allowlist":false,"beneficiary_activation_delay_sec":86400,)"
            R"("high_risk_reauth_sec":900,"brand_name":"Shop","settings_locked_until":"0001-01-01T00:00:00Z",)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
  const AuditLog entry{.id = "audit_1", .merchant_id = "mrc_1", .category = "auth", .action = "login",
                       .status = "ok", .details_json = R"({"a":1})", .created_at = t};
  EXPECT_EQ(common::to_json(entry).value_or("error"),
            R"({"id":"audit_1","merchant_id":"mrc_1","category":"auth","action":"login","status":"ok",)"
            R"("details_json":"{\"a\":1}","created_at":"2027-01-15T08:00:00Z"})");
}

}  // namespace
}  // namespace tarvel::merchant
