/*
 * Drives the dashboard's security settings through real HTTP requests against a service with a
 * fake clock, and checks the answers together with the rows they leave behind. Each fixture test
 * starts from one merchant, its bootstrap API key and a signed-in owner who holds every
 * permission. Time moves only when a test advances the clock, so expiry times can be compared to
 * the second. Tests that need a failing store use a second connection to the same file to drop a
 * table or add a trigger. The span arithmetic behind the policy's limits is tested on its own,
 * without a server.
 */
#include "tarvel/merchant/routes/security_handlers.h"

#include <gtest/gtest.h>

#include <limits>

#include "tarvel/merchant/routes/account_test_support.h"
#include "tarvel/merchant/store/api_key_rotations.h"
#include "tarvel/merchant/store/api_keys.h"

namespace tarvel::merchant {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using testing::json_of;

TEST(SpanInRange, EndsWithinADurationAndBeforeTheYear10000) {
  const common::Time now = testing::kServiceNow;
  const common::Time late = common::Time::from_civil(9999, 12, 31, 0, 0, 0, 0);
  // Each row is start, count, unit in seconds and the expected verdict. The largest 64-bit count
  // times 60 does not fit in 64 bits, so the answer must not rest on a product that has wrapped.
  // The two rows from 9999-12-31 00:00:00 sit on either side of the calendar's end: 86,399 seconds
  // reaches 23:59:59, and one more is the year 10000.
  const std::tuple<common::Time, std::int64_t, std::int64_t, bool> cases[] = {
      {now, 0, 1, true},
      {now, 9'000'000'000, 1, true},        // 285 years
      {now, 9'300'000'000, 1, false},       // beyond what a duration holds
      {now, 1'000'000'000'000, 60, false},  // 10^12 minutes
      {now, std::numeric_limits<std::int64_t>::max(), 60, false},
      {late, 86'399, 1, true},  // the last second of 9999
      {late, 86'400, 1, false},
      {now, -1, 1, false},
  };
  for (const auto& [at, count, unit, expected] : cases) {
    EXPECT_EQ(span_in_range(at, count, unit), expected) << count << " x " << unit;
  }
}

// The base SetUp has to run first, because it starts the service that the merchant, user and
// session are then stored in. The token is issued at the fake clock's start, 08:00:00, so its
// sign-in counts as a recent step-up until a test advances the clock far enough.
class SecurityRoutes : public testing::AccountHarness {
 protected:
  void SetUp() override {
    AccountHarness::SetUp();
    shop_ = make_merchant();
    owner_ = make_user(shop_.merchant, "owner", "owner@shop.example", R"(["*"])");
    token_ = sign_in(owner_);
  }

  testing::Answer set_policy(std::string_view body) { return post_json("/api/v1/security/policy", token_, body); }
  std::string policy_body() { return get_with("/api/v1/security/policy", token_).body; }

  MerchantBootstrap shop_;
  User owner_;
  std::string token_;
};

TEST_F(SecurityRoutes, APolicyPostTakesTextsAlwaysAndNumbersOnlyAbovezero) {
  ASSERT_EQ(
      set_policy(R"({"brand_name":"  Shop  ","support_email":"help@shop.example","high_risk_reauth_sec":600})").status,
      200u);
  // The second post leaves out brand_name and sends 0 and -5 as numbers. The text is cleared
  // because a missing text counts as empty, while both numbers are ignored, so the earlier 600 and
  // the delay of 86,400 seconds survive.
  const testing::Answer updated = set_policy(R"({"beneficiary_activation_delay_sec":0,"high_risk_reauth_sec":-5,
                                                  "support_email":" help@shop.example "})");
  ASSERT_EQ(updated.status, 200u) << updated.body;
  const boost::json::object policy = json_of(updated);
  EXPECT_EQ(policy.if_contains("brand_name"), nullptr);  // omitted: cleared
  EXPECT_EQ(policy.at("support_email"), "help@shop.example");
  EXPECT_EQ(policy.at("beneficiary_activation_delay_sec"), 86'400);
  EXPECT_EQ(policy.at("high_risk_reauth_sec"), 600);
  // The answer to a POST must equal what a later GET reads, so it has to show the stored policy
  // and not an echo of the request.
  EXPECT_EQ(json_of(get_with("/api/v1/security/policy", token_)), policy);
  EXPECT_EQ(raw().execAndGet("SELECT COUNT(1) FROM audit_logs WHERE action = 'update_policy'").getInt(), 2);

  // After 901 seconds the sign-in is too old to serve as a step-up, so even an empty change gets
  // 401. The session itself is still valid, as the GET that follows shows.
  clock_.advance(901s);
  EXPECT_EQ(set_policy("{}").status, 401u);
  EXPECT_EQ(get_with("/api/v1/security/policy", token_).status, 200u);
}

TEST_F(SecurityRoutes, SpansPastTheCalendarAreRefusedAndNothingIsStored) {
  const std::string before = policy_body();
  // The last body pairs a valid brand_name with a window that is out of range. If the texts were
  // written before the numbers were checked, the final comparison with the earlier policy would
  // fail.
  for (const std::string_view body :
       {R"({"settings_lock_minutes":1000000000000})", R"({"beneficiary_activation_delay_sec":1000000000000})",
        R"({"high_risk_reauth_sec":9223372036854775807,"brand_name":"x"})"}) {
    const testing::Answer refused = set_policy(body);
    EXPECT_EQ(refused.status, 400u) << body;
    EXPECT_EQ(error_of(refused), "value out of range") << body;
  }
  // A fractional count of minutes fails while the body is being parsed, so it is reported as bad
  // json and never reaches the range check.
  EXPECT_EQ(error_of(set_policy(R"({"settings_lock_minutes":1.5})")), "bad json");
  EXPECT_EQ(policy_body(), before);
}

TEST_F(SecurityRoutes, ALockRefusesEveryGatedChangeUntilItEndsButNotTheReads) {
  const testing::Answer locked = set_policy(R"({"settings_lock_minutes":10})");
  ASSERT_EQ(locked.status, 200u);
  // Ten minutes from the fixture's start at 08:00:00 gives 08:10:00.
  EXPECT_EQ(json_of(locked).at("settings_locked_until"), "2027-01-15T08:10:00Z");
  const std::string beneficiary = R"({"address":"tvl1qexample"})";
  // The policy entry asks for a one-minute lock, which would end at 08:01, and is refused like the
  // others, so a running lock can't be shortened this way. The ids ben_x and usr_x belong to no
  // row made here; the 403 for them shows that the lock answers before the id matters.
  const std::pair<std::string, std::string> gated[] = {
      {"/api/v1/security/policy", R"({"settings_lock_minutes":1})"},
      {"/api/v1/security/beneficiaries", beneficiary},
      {"/api/v1/security/beneficiaries/ben_x/activate", ""},
      {"/api/v1/security/users", R"({"email":"n@shop.example","password":"correct horse battery"})"},
      {"/api/v1/security/users/usr_x/lock", ""},
      {"/api/v1/security/api-keys", "{}"},
      {"/api/v1/security/api-keys/" + shop_.api_key.id + "/rotate", ""},
  };
  for (const auto& [path, body] : gated) {
    const testing::Answer refused = post_json(path, token_, body);
    EXPECT_EQ(refused.status, 403u) << path;
    EXPECT_EQ(json_of(refused).at("locked_until"), "2027-01-15T08:10:00Z") << path;
  }
  for (const std::string_view path :
       {"/api/v1/security/policy", "/api/v1/security/beneficiaries", "/api/v1/security/users",
        "/api/v1/security/api-keys", "/api/v1/security/audit"}) {
    EXPECT_EQ(get_with(path, token_).status, 200u) << path;
  }
  // The clock now stands exactly at 08:10:00, the stored end of the lock. The add succeeds, so the
  // lock no longer holds at its end instant.
  clock_.advance(10min);
  const testing::Answer added = post_json("/api/v1/security/beneficiaries", sign_in(owner_), beneficiary);
  EXPECT_EQ(added.status, 201u) << added.body;
}

TEST_F(SecurityRoutes, AGateThatCannotReadThePolicyStaysShut) {
  // Without this table the lock can't be read. The gate has to treat that as a failure and stop
  // the request, since taking it for "no lock" would let changes through whenever the store fails.
  raw().exec("DROP TABLE merchant_policies");
  const int users = raw().execAndGet("SELECT COUNT(1) FROM users").getInt();
  const testing::Answer refused =
      post_json("/api/v1/security/users", token_, R"({"email":"n@shop.example","password":"correct horse battery"})");
  EXPECT_EQ(refused.status, 500u);
  // The table's name in the error ties the 500 to the failed policy read and not to some other
  // fault in creating a user.
  EXPECT_NE(error_of(refused).find("merchant_policies"), std::string::npos) << refused.body;
  EXPECT_EQ(raw().execAndGet("SELECT COUNT(1) FROM users").getInt(), users);
  EXPECT_EQ(post_json("/api/v1/security/api-keys", token_, "{}").status, 500u);
  // The one remaining key is the merchant's bootstrap key.
  EXPECT_EQ(raw().execAndGet("SELECT COUNT(1) FROM api_keys").getInt(), 1);
}

TEST_F(SecurityRoutes, BeneficiariesWaitTheirDelayUnlessActivatedByHand) {
  const testing::Answer added =
      post_json("/api/v1/security/beneficiaries", token_, R"({"address":"  tvl1qfirst  ","label":" rent ","note":""})");
  ASSERT_EQ(added.status, 201u) << added.body;
  const boost::json::object first = json_of(added);
  EXPECT_EQ(first.at("state"), "pending");
  EXPECT_EQ(first.at("address"), "tvl1qfirst");
  // No delay was configured, so the default of 86,400 seconds applies: added on 15 January at
  // 08:00:00, usable on the 16th at the same time.
  EXPECT_EQ(first.at("activation_at"), "2027-01-16T08:00:00Z");
  EXPECT_EQ(error_of(post_json("/api/v1/security/beneficiaries", token_, R"({"address":" "})")), "address required");
  EXPECT_EQ(error_of(post_json("/api/v1/security/beneficiaries", token_, "nope")), "bad json");

  // A viewer reads the list but adds nothing.
  const User viewer = make_user(shop_.merchant, "viewer", "viewer@shop.example");
  EXPECT_EQ(post_json("/api/v1/security/beneficiaries", sign_in(viewer), R"({"address":"tvl1qother"})").status, 403u);
  // This lands exactly on activation_at, which already counts as reached. The listing itself turns
  // the entry active, even when the reader is a viewer who may not add entries.
  clock_.advance(86'400s);
  const testing::Answer listed = get_with("/api/v1/security/beneficiaries", sign_in(viewer));
  ASSERT_EQ(listed.status, 200u);
  EXPECT_EQ(common::json::parse(listed.body).value().as_array().at(0).at("state"), "active");

  const std::string id(first.at("id").as_string());
  const std::string path = "/api/v1/security/beneficiaries/" + id;
  const std::string fresh = sign_in(owner_);
  // The path is right but the method is GET, so it answers as an unknown route and the entry keeps
  // its state. An extra segment after the action, as in revoke/now, is refused the same way.
  EXPECT_EQ(error_of(get_with(path + "/activate", fresh)), "not found");
  EXPECT_EQ(error_of(post_json("/api/v1/security/beneficiaries/", fresh, "")), "beneficiary id required");
  EXPECT_EQ(error_of(post_json(path + "/revoke/now", fresh, "")), "not found");
  EXPECT_EQ(post_json(path + "/revoke", fresh, "").status, 200u);
  EXPECT_EQ(
      common::json::parse(get_with("/api/v1/security/beneficiaries", fresh).body).value().as_array().at(0).at("state"),
      "revoked");
}

TEST_F(SecurityRoutes, AKeysTextIsShownOnceAndItsRotationNeedsAStepUp) {
  // Label and scopes that are blank after trimming fall back to defaults, seen below as
  // "dashboard" and "wallet.read".
  const testing::Answer made = post_json("/api/v1/security/api-keys", token_, R"({"label":" ","scopes_csv":" "})");
  ASSERT_EQ(made.status, 201u) << made.body;
  const boost::json::object key = json_of(made);
  const std::string id(key.at("id").as_string());
  const std::string text(key.at("api_key").as_string());
  EXPECT_EQ(key.at("prefix").as_string(), text.substr(0, 12));
  // The result has two layers: the outer one tells whether the lookup worked, the inner one
  // whether the key was granted. Both must hold before the grant is read.
  auto grant = authenticate_api_key_request(service_->store(), text, "127.0.0.1", "wallet.read");
  ASSERT_TRUE(grant && *grant);
  EXPECT_EQ((*grant)->policy.scopes_csv, "wallet.read");
  EXPECT_EQ((*grant)->key.label, "dashboard");

  const testing::Answer listed = get_with("/api/v1/security/api-keys", token_);
  ASSERT_EQ(listed.status, 200u);
  EXPECT_EQ(listed.body.find("plaintext"), std::string::npos);
  EXPECT_EQ(listed.body.find(text), std::string::npos);
  const boost::json::array keys = common::json::parse(listed.body).value().as_array();
  // The bootstrap key comes first and the new key second.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys.at(1).at("key").at("id").as_string(), id);
  EXPECT_EQ(keys.at(1).at("policy").at("scopes_csv"), "wallet.read");

  const std::string rotate = "/api/v1/security/api-keys/" + id + "/rotate";
  clock_.advance(901s);
  EXPECT_EQ(post_json(rotate, token_, "").status, 401u);
  EXPECT_EQ(post_json("/api/v1/security/api-keys", token_, "{}").status, 401u);
  const testing::Answer rotated = post_json(rotate, sign_in(owner_), "");
  ASSERT_EQ(rotated.status, 201u) << rotated.body;
  // The rotation happens 901 seconds after 08:00:00, at 08:15:01, and the old key stays usable for
  // 24 hours from then. The store is asked below under the old key's id and must give the same
  // instant.
  EXPECT_EQ(json_of(rotated).at("old_api_key_grace_until"), "2027-01-16T08:15:01Z");
  auto grace = active_rotation_grace(service_->store(), id);
  ASSERT_TRUE(grace && *grace);
  EXPECT_EQ(**grace, clock_.now() + 24h);
}

// A key is handed out only with what makes it the key asked for: its policy (without one it grants
// nothing) and, for a rotation, the record that ends the old key (without it the old key never
// expires). A failed write of either stores nothing and answers 500.
TEST_F(SecurityRoutes, AKeyIsStoredWithItsPolicyAndItsRotationOrNotAtAll) {
  const std::string old_id = shop_.api_key.id;
  const std::string rotate = "/api/v1/security/api-keys/" + old_id + "/rotate";
  const std::pair<std::string_view, std::string_view> cases[] = {
      // {the trigger's target, the request's path}
      {"BEFORE INSERT ON api_key_policies", "/api/v1/security/api-keys"},
      {"BEFORE INSERT ON api_key_policies", rotate},
      {"BEFORE INSERT ON api_key_rotations", rotate},
  };
  // Joins the three row counts into one string such as 1/1/0, so a single comparison catches a
  // leftover row in any of the tables.
  const auto rows = [&] {
    return raw()
        .execAndGet("SELECT (SELECT COUNT(1) FROM api_keys) || '/' || (SELECT COUNT(1) FROM api_key_policies) || '/' "
                    "|| (SELECT COUNT(1) FROM api_key_rotations)")
        .getString();
  };
  const std::string before = rows();
  for (const auto& [refused, path] : cases) {
    SCOPED_TRACE(path);
    // The trigger makes SQLite abort the chosen insert with this message, which stands in for a
    // failing disk. It is part of the file's schema, so the service's own connection meets it too,
    // and it must be dropped before the next case can create one under the same name.
    raw().exec(fmt::format("CREATE TRIGGER refuse {} BEGIN SELECT RAISE(ABORT, 'disk is full'); END", refused));
    const testing::Answer answer = post_json(path, token_, "{}");
    raw().exec("DROP TRIGGER refuse");
    EXPECT_EQ(answer.status, 500u) << answer.body;
    EXPECT_EQ(error_of(answer), "disk is full");
    EXPECT_EQ(rows(), before);
  }
}

TEST_F(SecurityRoutes, AuditViewsNeedTheirPermission) {
  ASSERT_EQ(set_policy("{}").status, 200u);
  // DELETE shows that the view answers whatever the method; it still only reads, and the policy
  // change made just before is the newest row.
  const testing::Answer audit = raw_request("DELETE", "/api/v1/security/audit", {cookie(token_)});
  ASSERT_EQ(audit.status, 200u);
  EXPECT_EQ(common::json::parse(audit.body).value().as_array().at(0).at("action"), "update_policy");
  EXPECT_EQ(get_with("/api/v1/security/events", token_).body, "[]\n");
  // These two users differ by role: finance may read the audit views but not the policy, which
  // needs security.write, and a role named "nobody" is refused the audit log.
  const std::string finance = sign_in(make_user(shop_.merchant, "finance", "finance@shop.example"));
  EXPECT_EQ(get_with("/api/v1/security/events", finance).status, 200u);
  const std::string nobody = sign_in(make_user(shop_.merchant, "nobody", "nobody@shop.example"));
  EXPECT_EQ(get_with("/api/v1/security/audit", nobody).status, 403u);
  EXPECT_EQ(get_with("/api/v1/security/policy", finance).status, 403u);
}

}  // namespace
}  // namespace tarvel::merchant
