/*
 * Sends requests through the account harness and checks the answer together with the rows it left
 * in the database, read through a raw connection. The Bootstrap fixture starts without users,
 * while Reverify starts with a signed-in admin of one shop. Time moves only when a test advances
 * the clock, so exact times can be compared. Codes come from the external oathtool, and the parts
 * that need it are skipped where it is not installed.
 */
#include "tarvel/merchant/routes/account_handlers.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "tarvel/merchant/routes/account_test_support.h"
#include "tarvel/merchant/store/api_keys.h"
#include "tarvel/merchant/store/audit.h"
#include "tarvel/merchant/store/users.h"

namespace tarvel::merchant {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using testing::json_of;

constexpr std::string_view kUnlock = "unlock the dashboard";

common::SecretBytes secret_bytes(std::string_view text) { return common::SecretBytes(common::as_bytes(text)); }

// Doubled braces are literal braces to fmt. The values are pasted in without JSON escaping, so a
// quote or backslash in an argument would break the body. display_name is left out, which the
// endpoint accepts.
std::string bootstrap_body(std::string_view dashboard_password, std::string_view key, std::string_view email) {
  return fmt::format(R"({{"dashboard_password":"{}","workspace_api_key":"{}","email":"{}","password":"{}"}})",
                     dashboard_password, key, email, testing::kPassword);
}

class Bootstrap : public testing::AccountHarness {
 protected:
  // The empty second argument sends no cookie: this endpoint is reached without a session.
  testing::Answer bootstrap(std::string_view body) { return post("/tarveladmin/bootstrap-owner", {}, body); }
};

TEST_F(Bootstrap, MakesTheFirstOwnerOnceWithTheDashboardPasswordAndALiveKey) {
  // Compares the whole body to pin the layout of HTTP answers as well: two-space indentation and a
  // final newline, unlike the compact text from to_json.
  EXPECT_EQ(get("/api/v1/auth/bootstrap-status").body, "{\n  \"needs_bootstrap\": true,\n  \"user_count\": 0\n}\n");
  const MerchantBootstrap shop = make_merchant();
  const std::string key(shop.api_key.plaintext.view());

  // Without a configured dashboard password nothing opens it.
  EXPECT_EQ(error_of(bootstrap(bootstrap_body("", key, "owner@shop.example"))), "invalid bootstrap password");

  // Starts the service again with a dashboard password configured. The merchant made before is
  // still there, since its key is the one that succeeds below.
  start(Config{.dashboard_password = secret_bytes(kUnlock)});
  EXPECT_EQ(error_of(bootstrap(bootstrap_body("guess", key, "owner@shop.example"))), "invalid bootstrap password");
  EXPECT_EQ(error_of(bootstrap("{")), "bad json");
  EXPECT_EQ(get("/tarveladmin/bootstrap-owner").status, 405u);
  // The dashboard password is right in this attempt and the key was once real, so the revocation
  // is the one thing that can cause the refusal.
  const MerchantBootstrap other = make_merchant("Other");
  ASSERT_TRUE(revoke_api_key(service_->store(), other.api_key.id));
  const testing::Answer revoked =
      bootstrap(bootstrap_body(kUnlock, std::string(other.api_key.plaintext.view()), "owner@shop.example"));
  EXPECT_EQ(revoked.status, 400u);
  EXPECT_EQ(error_of(revoked), "valid workspace api key required");
  // None of the refused attempts so far has left a user behind, so the next one still counts as
  // the first.
  EXPECT_EQ(user_count(service_->store()).value(), 0);

  const testing::Answer made = bootstrap(bootstrap_body(kUnlock, key, " Owner@Shop.example "));
  ASSERT_EQ(made.status, 201u) << made.body;
  const boost::json::object answer = json_of(made);
  EXPECT_EQ(answer.at("merchant_id").as_string(), shop.merchant.id);
  EXPECT_EQ(answer.at("user").at("role"), "owner");
  EXPECT_EQ(answer.at("user").at("email"), "owner@shop.example");
  EXPECT_EQ(answer.at("user").at("permissions_json"), R"(["*"])");
  // Searches the raw body and not single keys, so a hash or salt field at any depth of the answer
  // would be found.
  EXPECT_EQ(made.body.find("hash"), std::string::npos);
  EXPECT_EQ(made.body.find("salt"), std::string::npos);
  // The row belongs to no merchant's audit list.
  EXPECT_EQ(raw()
                .execAndGet("SELECT COUNT(1) FROM audit_logs WHERE action = 'bootstrap_owner' AND merchant_id = '' "
                            "AND target_id = '" +
                            shop.merchant.id + "' AND details_json = '{\"email\":\"owner@shop.example\"}'")
                .getInt(),
            1);

  // The same valid password and key as before are now refused because an owner exists. The next
  // line sends a wrong password and still gets the password error, which shows that the password
  // is checked before the completed state.
  EXPECT_EQ(error_of(bootstrap(bootstrap_body(kUnlock, key, "second@shop.example"))), "bootstrap already completed");
  EXPECT_EQ(error_of(bootstrap(bootstrap_body("guess", key, "second@shop.example"))), "invalid bootstrap password");
  EXPECT_EQ(json_of(get("/api/v1/auth/bootstrap-status")).at("user_count"), 1);
}

TEST_F(Bootstrap, TwoAtOnceWithDifferentAddressesLeaveOneOwner) {
  start(Config{.dashboard_password = secret_bytes(kUnlock)});
  const MerchantBootstrap shop = make_merchant();
  const std::string key(shop.api_key.plaintext.view());
  // Both threads wait here until the other has arrived, so the two calls start as close together
  // as possible. The addresses differ, so a clash of addresses cannot be what stops the second
  // one.
  std::latch go(2);
  // One slot per thread, read only after both joins, so no lock is needed.
  common::Status results[2];
  std::thread racers[2];
  for (int i = 0; i < 2; ++i) {
    racers[i] = std::thread([&, i] {
      go.arrive_and_wait();
      auto made =
          bootstrap_owner(*service_, kUnlock, key, fmt::format("owner{}@shop.example", i), testing::kPassword, "");
      results[i] = made ? common::Status() : common::fail(made.error());
    });
  }
  for (auto& racer : racers) racer.join();
  // Exactly one of the two succeeded: both succeeding or both failing would make the values equal.
  EXPECT_NE(results[0].has_value(), results[1].has_value());
  // The loser must get the ordinary "already completed" refusal and not some storage error caused
  // by the race.
  for (const auto& result : results) {
    if (!result) {
      EXPECT_TRUE(result.error().is(kBootstrapCompletedError)) << result.error().message();
    }
  }
  EXPECT_EQ(user_count(service_->store()).value(), 1);
}

class Reverify : public testing::AccountHarness {
 protected:
  // The order matters: the base class has to set up the service first, the user needs the shop,
  // and the session needs the user.
  void SetUp() override {
    AccountHarness::SetUp();
    shop_ = make_merchant().merchant;
    user_ = make_user(shop_, "admin", "admin@shop.example");
    token_ = sign_in(user_);
  }

  // Turns the user's two factors on with a fresh secret, returned.
  std::string enable_two_factors() {
    // Writes the secret straight to the store, without going through an endpoint. The copy is
    // returned so that a test can compute matching codes from it.
    const std::string secret(random_base32(20).view());
    EXPECT_TRUE(update_user_twofa(service_->store(), user_.id, secret, true));
    return secret;
  }

  // Reads the row itself, in Unix seconds, and not what an answer claims. The query does not name
  // a session; it relies on SetUp signing the user in once.
  std::int64_t step_up_at() {
    return raw().execAndGet("SELECT step_up_at FROM user_sessions WHERE user_id = '" + user_.id + "'").getInt64();
  }

  Merchant shop_;
  User user_;
  std::string token_;
};

TEST_F(Reverify, TellsAWrongPasswordFromAWrongCodeAndStepsUpTheSession) {
  EXPECT_EQ(error_of(get("/api/v1/auth/reverify")), "login required");  // the guard before the method
  EXPECT_EQ(get_with("/api/v1/auth/reverify", token_).status, 405u);
  // [1] is well-formed JSON but not an object, and is refused in the same way as broken text.
  EXPECT_EQ(error_of(post_json("/api/v1/auth/reverify", token_, "[1]")), "bad json");
  const testing::Answer wrong = post_json("/api/v1/auth/reverify", token_, R"({"password":"not the password"})");
  EXPECT_EQ(wrong.status, 401u);
  EXPECT_EQ(error_of(wrong), "invalid credentials");

  // Without two factors the code is not looked at.
  clock_.advance(1000s);
  const testing::Answer done = post_json("/api/v1/auth/reverify", token_,
                                         fmt::format(R"({{"password":"{}","otp":"junk"}})", testing::kPassword));
  ASSERT_EQ(done.status, 200u) << done.body;
  // The clock was moved by 1000 seconds, 16 minutes and 40 seconds, which takes it from 08:00:00
  // to 08:16:40.
  EXPECT_EQ(done.body, "{\n  \"ok\": true,\n  \"step_up_at\": \"2027-01-15T08:16:40Z\"\n}\n");
  EXPECT_EQ(step_up_at(), clock_.now().unix_seconds());

  // Placed after the password-only half, so that half is checked even without the tool. The macro
  // returns from the test at this point.
  if (!testing::have_oathtool()) GTEST_SKIP() << "oathtool is not installed";
  const std::string secret = enable_two_factors();
  // The password is right, so the error must name the code. The session dates from before two
  // factors were turned on, which shows that the flag is read afresh for the request.
  const testing::Answer no_code =
      post_json("/api/v1/auth/reverify", token_, fmt::format(R"({{"password":"{}","otp":""}})", testing::kPassword));
  EXPECT_EQ(no_code.status, 401u);
  EXPECT_EQ(error_of(no_code), "invalid 2FA code");
  // Without this step the row would already hold the current time from the first re-verify, and
  // the last check would pass even if nothing had been stored.
  clock_.advance(100s);
  // The code is computed for the test clock's time and not the machine's, because the handler
  // validates it against the service's clock.
  const std::string code = testing::oathtool_code(secret, clock_.now());
  EXPECT_EQ(post_json("/api/v1/auth/reverify", token_,
                      fmt::format(R"({{"password":"{}","otp":"{}"}})", testing::kPassword, code))
                .status,
            200u);
  EXPECT_EQ(step_up_at(), clock_.now().unix_seconds());
}

TEST_F(Reverify, TheTwoFactorStepUpNeedsTwoFactorsBeforeItReadsTheBody) {
  // The user has no two factors yet and still gets 405, so the method is looked at before the
  // two-factor state.
  EXPECT_EQ(get_with("/api/v1/auth/2fa-stepup", token_).status, 405u);
  // A broken body and a well-formed one get the same 403, which proves that the refusal comes
  // before any parsing.
  for (const std::string_view body : {"{", R"({"otp":"123456"})"}) {
    const testing::Answer refused = post_json("/api/v1/auth/2fa-stepup", token_, body);
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body,
              "{\n  \"error\": \"2FA must be enabled before exporting an encrypted 24-word backup\",\n  \"marker\": "
              "\"TARVEL_DASHBOARD_2FA_ENCRYPTED_RECOVERY_BACKUP_CR5I=1\",\n  \"two_fa_required\": true\n}\n");
  }

  if (!testing::have_oathtool()) GTEST_SKIP() << "oathtool is not installed";
  const std::string secret = enable_two_factors();
  // The same broken body that got 403 above is now reported as bad json, since the two-factor
  // check lets the request through to the parser.
  EXPECT_EQ(error_of(post_json("/api/v1/auth/2fa-stepup", token_, "{")), "bad json");
  // The letter makes this code impossible, while six plain digits could by chance be the valid
  // code of the moment.
  EXPECT_EQ(error_of(post_json("/api/v1/auth/2fa-stepup", token_, R"({"otp":"000000x"})")), "invalid 2FA code");
  clock_.advance(2000s);
  const testing::Answer done =
      post_json("/api/v1/auth/2fa-stepup", token_,
                fmt::format(R"({{"otp":"{}"}})", testing::oathtool_code(secret, clock_.now())));
  ASSERT_EQ(done.status, 200u) << done.body;
  const boost::json::object answer = json_of(done);
  EXPECT_EQ(answer.at("two_fa_stepup"), true);
  EXPECT_EQ(answer.at("marker").as_string(), kEncryptedBackupMarker);
  EXPECT_EQ(step_up_at(), clock_.now().unix_seconds());
  // The query needs no ordering: the refused attempts in this test end before step_up, so a single
  // row has this action.
  EXPECT_EQ(
      raw().execAndGet("SELECT details_json FROM audit_logs WHERE action = '2fa_stepup'").getString(),
      R"({"marker":"TARVEL_DASHBOARD_2FA_ENCRYPTED_RECOVERY_BACKUP_CR5I=1","purpose":"encrypted_recovery_backup"})");
}

TEST_F(Reverify, MeShowsTheCallerWithoutSecrets) {
  EXPECT_EQ(error_of(get("/api/v1/auth/me")), "login required");
  // PUT is used on purpose to show that the endpoint answers any method once the caller is signed
  // in.
  const testing::Answer me = raw_request("PUT", "/api/v1/auth/me", {cookie(token_)});
  ASSERT_EQ(me.status, 200u) << me.body;
  const boost::json::object answer = json_of(me);
  EXPECT_EQ(answer.at("user").at("id").as_string(), user_.id);
  EXPECT_EQ(answer.at("merchant").at("id").as_string(), shop_.id);
  EXPECT_EQ(answer.at("policy").at("high_risk_reauth_sec"), 900);
  EXPECT_EQ(answer.at("session").at("user_id").as_string(), user_.id);
  EXPECT_EQ(me.body.find("hash"), std::string::npos);
  EXPECT_EQ(me.body.find("salt"), std::string::npos);
}

}  // namespace
}  // namespace tarvel::merchant
