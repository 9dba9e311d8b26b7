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

// Key and token texts appear only in the records that hand them out; times are always written, with
// the sub-second digits of a record that was not read back from the store.
TEST(AccountJson, KeysAndTokensShowTheirTextOnlyWhenHeld) {
  const common::Time t = common::Time::from_unix(1'800'000'000, 250'000'000);
  APIKey key{.id = "key_1", .merchant_id = "mrc_1", .label = "default", .prefix = "tvl_key_0123", .created_at = t,
             .updated_at = t};
  EXPECT_EQ(common::to_json(key).value_or("error"),
            R"({"id":"key_1","merchant_id":"mrc_1","label":"default","prefix":"tvl_key_0123",)"
            R"("created_at":"2027-01-15T08:00:00.25Z","updated_at":"2027-01-15T08:00:00.25Z",)"
            R"("last_used_at":"0001-01-01T00:00:00Z","revoked_at":"0001-01-01T00:00:00Z"})");
  key.plaintext = SecretText("tvl_key_0123abcd");
  EXPECT_NE(common::to_json(key).value_or("error").find(R"(,"plaintext":"tvl_key_0123abcd"})"), std::string::npos);
  const APIKeyPolicy policy{.api_key_id = "key_1", .scopes_csv = "wallet.read"};
  EXPECT_EQ(common::to_json(policy).value_or("error"),
            R"({"api_key_id":"key_1","scopes_csv":"wallet.read","last_rotated_at":"0001-01-01T00:00:00Z"})");
  EmailToken token{.id = "tok_1", .user_id = "usr_1", .merchant_id = "mrc_1", .email = "u@x", .kind = "verify_email",
                   .state = "active", .expires_at = t, .created_at = t};
  EXPECT_EQ(common::to_json(token).value_or("error"),
            R"({"id":"tok_1","user_id":"usr_1","merchant_id":"mrc_1","kind":"verify_email","email":"u@x",)"
            R"("state":"active","expires_at":"2027-01-15T08:00:00.25Z","used_at":"0001-01-01T00:00:00Z",)"
            R"("created_at":"2027-01-15T08:00:00.25Z"})");
  token.plaintext = SecretText(std::string(48, 'a'));
  EXPECT_NE(common::to_json(token).value_or("error").find(R"("plaintext":")" + std::string(48, 'a')),
            std::string::npos);
}

}  // namespace
}  // namespace tarvel::merchant
