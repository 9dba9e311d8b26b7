/*
 * Drives the setup, confirm, cancel and disable requests of two-factor sign-in and checks both the
 * answers and what the database holds afterwards. The fixture signs in one admin, and the tests
 * walk that user through the cycle: setup stores a pending secret, confirm turns it on with a code
 * and returns recovery codes, cancel or disable clears it. Codes come from the external oathtool
 * program, so the service's arithmetic is not measured against itself. They are computed for times
 * relative to the harness clock, which stands still unless a test advances it.
 */
#include "tarvel/merchant/routes/two_factor_handlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "tarvel/merchant/routes/account_test_support.h"
#include "tarvel/merchant/store/users.h"

namespace tarvel::merchant {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using testing::json_of;

TEST(OtpauthUrl, IssuerAndAddressAreEscapedAsQueryComponents) {
  // A space becomes "+" and a real plus becomes %2B, so the two stay distinct in the URL. The
  // colon between issuer and address is written as it is.
  EXPECT_EQ(otpauth_url("Tarvel Shop", "a b+c@x.example", "JBFHX9CSUMMI2IFV").view(),
            "otpauth://totp/Tarvel+Shop:a+b%2Bc%40x.example?secret=JBFHX9CSUMMI2IFV&issuer=Tarvel+Shop");
  // Escaping goes byte by byte over UTF-8, so one "é" gives two escapes, %C3%A9.
  EXPECT_EQ(query_escape("-_.~09azAZ/:?&=%é"), "-_.~09azAZ%2F%3A%3F%26%3D%25%C3%A9");
  // A brand name of blanks alone counts as unset and falls back to "Tarvel"; any other is trimmed.
  EXPECT_EQ(totp_issuer(Config{.brand_name = "   "}), "Tarvel");
  EXPECT_EQ(totp_issuer(Config{.brand_name = " Shop Console "}), "Shop Console");
}

class TwoFactor : public testing::AccountHarness {
 protected:
  void SetUp() override {
    AccountHarness::SetUp();
    start(Config{.brand_name = "Tarvel Shop"});
    // Skipping inside SetUp leaves user_ and token_ empty, which does no harm because googletest
    // then does not run the test body.
    if (!testing::have_oathtool()) GTEST_SKIP() << "oathtool is not installed";
    // The blank in the address is deliberate input for the otpauth URL check, where it must come
    // out as "+".
    user_ = make_user(make_merchant().merchant, "admin", "a b@shop.example");
    token_ = sign_in(user_);
  }

  testing::Answer call(std::string_view action, std::string_view body = "{}") {
    return post_json(fmt::format("/api/v1/security/2fa/{}", action), token_, body);
  }
  // A new pending secret.
  std::string setup() {
    const testing::Answer answer = call("setup");
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return std::string(json_of(answer).at("secret").as_string());
  }
  // The time is a parameter so that a test can present a code from an earlier or later step
  // without moving the service's clock.
  testing::Answer confirm_at(std::string_view secret, common::Time at) {
    return call("confirm", fmt::format(R"({{"code":"{}"}})", testing::oathtool_code(secret, at)));
  }
  // Reads the user's row past the endpoints. A pending setup shows as {false, secret}, an active
  // one as {true, secret}, and after cancel or disable the pair is {false, empty}.
  std::pair<bool, std::string> stored_state() {
    auto stored = get_user(service_->store(), user_.id);
    EXPECT_TRUE(stored && *stored);
    return {(*stored)->user.twofa_enabled, std::string((*stored)->twofa_secret.view())};
  }
  int recovery_rows() {
    return raw().execAndGet("SELECT COUNT(1) FROM recovery_codes WHERE user_id = '" + user_.id + "'").getInt();
  }

  User user_;
  std::string token_;
};

// The same GET request gives 405 while the step-up is fresh and 401 once it is stale, which proves
// that the step-up guard runs before the method check.
TEST_F(TwoFactor, EveryActionNeedsARecentStepUpBeforeItLooksAtTheMethod) {
  for (const std::string_view action : {"setup", "confirm", "cancel", "disable"}) {
    EXPECT_EQ(get_with(fmt::format("/api/v1/security/2fa/{}", action), token_).status, 405u) << action;
  }
  clock_.advance(901s);
  for (const std::string_view action : {"setup", "confirm", "cancel", "disable"}) {
    const testing::Answer stale = get_with(fmt::format("/api/v1/security/2fa/{}", action), token_);
    EXPECT_EQ(stale.status, 401u) << action;
    EXPECT_TRUE(json_of(stale).at("reauth_required").as_bool()) << action;
  }
  // With no session at all the answer is "login required", so the stale case above is about the
  // age of the sign-in and not about a lost session.
  EXPECT_EQ(error_of(post("/api/v1/security/2fa/setup")), "login required");
}

TEST_F(TwoFactor, OnlyTheLatestSetupConfirmsWithACodeOfTheStepAtHand) {
  const testing::Answer first = call("setup");
  ASSERT_EQ(first.status, 200u);
  const boost::json::object answer = json_of(first);
  const std::string first_secret(answer.at("secret").as_string());
  // 32 base32 characters carry 5 bits each, which makes a 160-bit secret.
  EXPECT_TRUE(std::regex_match(first_secret, std::regex("[A-Z2-7]{32}")));
  EXPECT_EQ(answer.at("otpauth_url").as_string(),
            "otpauth://totp/Tarvel+Shop:a+b%40shop.example?secret=" + first_secret + "&issuer=Tarvel+Shop");
  EXPECT_EQ(answer.at("pending"), true);

  // A second setup replaces the pending secret, so a code made from the first one must fail
  // although its time is right.
  const std::string secret = setup();
  ASSERT_NE(secret, first_secret);
  EXPECT_EQ(error_of(confirm_at(first_secret, clock_.now())), "invalid code");
  EXPECT_EQ(error_of(call("confirm", "[")), "bad json");
  // Sixty seconds are two 30-second steps, one more than confirm tolerates in the past, and too
  // far in the future as well.
  for (const common::Duration off : {-60s, 60s}) {
    EXPECT_EQ(error_of(confirm_at(secret, clock_.now() + off)), "invalid code");
  }
  // Failed attempts, the malformed body included, leave the pending secret in place, so the user
  // can try again without a new setup.
  EXPECT_EQ(stored_state(), std::pair(false, secret));

  const testing::Answer confirmed = confirm_at(secret, clock_.now() - 30s);  // one step back still counts
  ASSERT_EQ(confirmed.status, 200u) << confirmed.body;
  const boost::json::array codes = json_of(confirmed).at("recovery_codes").as_array();
  ASSERT_EQ(codes.size(), 8u);
  std::vector<std::string> texts;
  for (const auto& code : codes) texts.emplace_back(code.as_string());
  EXPECT_TRUE(std::ranges::is_sorted(texts));
  for (const std::string& code : texts) EXPECT_TRUE(std::regex_match(code, std::regex("\\d{4}-\\d{4}"))) << code;
  EXPECT_EQ(recovery_rows(), 8);
  EXPECT_EQ(stored_state(), std::pair(true, secret));

  // Once two-factor is on, the state decides before the code does: confirm with an arbitrary code
  // answers 409 and not "invalid code". Refusing setup keeps the active secret from being
  // replaced.
  for (const std::string_view action : {"setup", "confirm", "cancel"}) {
    const testing::Answer refused = call(action, R"({"code":"000000"})");
    EXPECT_EQ(refused.status, 409u) << action;
    EXPECT_EQ(error_of(refused), "2fa_already_enabled");
  }
}

TEST_F(TwoFactor, CancelDropsThePendingSecret) {
  const std::string secret = setup();
  const testing::Answer cancelled = call("cancel");
  EXPECT_EQ(cancelled.body, "{\n  \"ok\": true,\n  \"pending\": false\n}\n");
  EXPECT_EQ(error_of(confirm_at(secret, clock_.now())), "no pending 2FA setup; click Setup 2FA first");
  // Cancelling with nothing pending succeeds too, so a repeated click is harmless.
  EXPECT_EQ(call("cancel").status, 200u);
  EXPECT_EQ(stored_state(), std::pair(false, std::string()));
}

TEST_F(TwoFactor, DisableDoesNotTellAWrongPasswordFromAWrongCode) {
  const std::string secret = setup();
  ASSERT_EQ(confirm_at(secret, clock_.now()).status, 200u);
  const std::string code = testing::oathtool_code(secret, clock_.now());
  // "000000" could by chance be the current code; in that case "111111" is used instead.
  const std::string wrong_code = code == "000000" ? "111111" : "000000";
  // Each pair has exactly one wrong half. Status and text must be the same for both, or the answer
  // would reveal which half was right.
  for (const auto& [password, otp] :
       {std::pair<std::string_view, std::string_view>{testing::kPassword, wrong_code}, {"wrong password", code}}) {
    const testing::Answer refused = call("disable", fmt::format(R"({{"password":"{}","otp":"{}"}})", password, otp));
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(error_of(refused), "invalid credentials");
  }
  EXPECT_TRUE(stored_state().first);
  const testing::Answer disabled =
      call("disable", fmt::format(R"({{"password":"{}","otp":"{}"}})", testing::kPassword, code));
  EXPECT_EQ(disabled.body, "{\n  \"enabled\": false,\n  \"ok\": true\n}\n");
  EXPECT_EQ(stored_state(), std::pair(false, std::string()));
  EXPECT_EQ(recovery_rows(), 0);
}

TEST_F(TwoFactor, ConfirmTakesBackItsCodesWhenTwoFactorsCannotBeTurnedOn) {
  const std::string secret = setup();
  // The trigger aborts only updates that set twofa_enabled to 1. Inserts into recovery_codes still
  // work, so the count of zero below means that confirm left none behind.
  raw().exec(
      "CREATE TRIGGER refuse_enable BEFORE UPDATE OF twofa_enabled ON users WHEN NEW.twofa_enabled = 1 "
      "BEGIN SELECT RAISE(ABORT, 'enabling refused'); END");
  const testing::Answer failed = confirm_at(secret, clock_.now());
  EXPECT_EQ(failed.status, 500u);
  EXPECT_NE(error_of(failed).find("enabling refused"), std::string::npos) << failed.body;
  EXPECT_EQ(recovery_rows(), 0);
  // The secret is still pending after the failure, so the same setup can be confirmed later.
  EXPECT_EQ(stored_state(), std::pair(false, secret));
}

}  // namespace
}  // namespace tarvel::merchant
