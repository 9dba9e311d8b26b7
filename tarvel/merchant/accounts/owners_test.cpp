/*
 * Exercises owner sign-up, owner bootstrap and password login against an SQLite store. A test
 * starts the service with a chosen configuration, calls the account functions directly, and checks
 * the returned records or the exact error text; several also count table rows to see what a
 * refusal left behind. Calling start again swaps the configuration while rows already stored
 * remain, which the bootstrap test relies on. The login test passes its own password check into
 * the login, so that derivations can be counted as well as outcomes.
 */
#include "tarvel/merchant/accounts/owners.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "common/strings.h"
#include "tarvel/merchant/accounts/token_mail.h"
#include "tarvel/merchant/routes/service_test_support.h"
#include "tarvel/merchant/store/api_keys.h"
#include "tarvel/merchant/store/events.h"
#include "tarvel/merchant/store/users.h"

namespace tarvel::merchant {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPassword = "correct horse battery";
constexpr std::string_view kTotpSecret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";

common::SecretBytes secret_bytes(std::string_view text) { return common::SecretBytes(common::as_bytes(text)); }

class Owners : public testing::ServiceTest {
 protected:
  // The table name is pasted into the SQL text, since a table name cannot be a bound parameter;
  // callers pass literals only.
  std::int64_t count(std::string_view table) {
    return raw().execAndGet(fmt::format("SELECT COUNT(1) FROM {}", table)).getInt64();
  }
};

TEST_F(Owners, SignUpRegistersAMerchantWithItsUnverifiedOwnerAndAToken) {
  start(Config{.public_registration = true});
  // Untidy input on purpose: the address must come back trimmed and in lower case, the blank
  // display name must fall back to that address, and the empty merchant name to the default one.
  auto signup = signup_owner(*service_, "  Ann@Shop.Example ", kPassword, " ", "");
  ASSERT_TRUE(signup) << signup.error().message();
  const Merchant& merchant = signup->registration.merchant;
  EXPECT_EQ(merchant.name, "Tarvel Main Merchant");
  const User& owner = signup->owner;
  EXPECT_TRUE(owner.id.starts_with("usr_"));
  EXPECT_EQ(owner.merchant_id, merchant.id);
  EXPECT_EQ(owner.email, "ann@shop.example");
  EXPECT_EQ(owner.display_name, "ann@shop.example");
  EXPECT_EQ(owner.role, "owner");
  EXPECT_EQ(owner.permissions_json, R"(["*"])");
  EXPECT_EQ(owner.state, "active");
  // A zero time means not yet verified; sign-up leaves it so and hands out the token checked
  // below.
  EXPECT_TRUE(owner.email_verified_at.is_zero());
  EXPECT_EQ(owner.password_changed_at, clock_.now());

  ASSERT_TRUE(signup->verify_token);
  const EmailToken& token = *signup->verify_token;
  EXPECT_EQ(token.kind, "verify_email");
  EXPECT_EQ(token.user_id, owner.id);
  // 48 hex digits encode 24 bytes. The two checks that follow require valid hex and lower case.
  EXPECT_EQ(token.plaintext.size(), 48u);
  EXPECT_TRUE(common::from_hex(token.plaintext.view()));
  EXPECT_EQ(token.plaintext.view(), common::to_lower(token.plaintext.view()));
  EXPECT_EQ(token.expires_at - token.created_at, 1800s);

  auto events = list_events(service_->store(), merchant.id, 0);
  // The size is asserted, not merely expected, because the next line indexes the first element.
  // One event also means that adding the owner records none of its own here.
  ASSERT_TRUE(events && events->size() == 1u);
  EXPECT_EQ((*events)[0].type, "merchant.created");
  auto found = merchant_by_login_email(*service_, "ANN@shop.example");
  // Two layers are tested: the lookup can succeed and still find no merchant.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, merchant.id);
  auto login = authenticate_user_login(*service_, merchant, "ann@shop.example", kPassword, "");
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(login->id, owner.id);
}

TEST_F(Owners, SignUpRefusalsStoreNothing) {
  struct Case {
    bool registration;
    std::string_view email;
    std::string_view password;
    std::string_view failure;
  };
  // The second row has an empty address and password yet reports disabled registration, so that
  // check comes first. The password " short pw " is 10 characters long but 8 once trimmed, so its
  // refusal shows that outer blanks do not count towards the minimum of 10.
  const Case cases[] = {
      {false, "ann@shop.example", kPassword, "public registration disabled"},
      {false, "", "", "public registration disabled"},
      {true, " \t", kPassword, "email required"},
      {true, "ann@shop.example", " short pw ", "password must be at least 10 characters"},
  };
  for (const Case& c : cases) {
    start(Config{.public_registration = c.registration});
    auto signup = signup_owner(*service_, c.email, c.password, "Ann", "Shop");
    ASSERT_FALSE(signup) << c.failure;
    EXPECT_EQ(signup.error().message(), c.failure);
    // Still zero after each row, as the rows share one store: a merchant left by an earlier
    // refusal would show up here too.
    EXPECT_EQ(count("merchants"), 0) << c.failure;
  }
}

TEST_F(Owners, AnAddressOwnsOneMerchantWhateverItsCase) {
  start(Config{.public_registration = true});
  ASSERT_TRUE(create_owner_for_merchant(*service_, add_merchant(), "ann@shop.example", kPassword, "Ann", false));
  // The second spelling differs in case, a leading blank and a trailing newline, so it collides
  // only if the address is normalised before the lookup.
  for (const std::string_view email : {"ann@shop.example", " ANN@Shop.Example\n"}) {
    auto signup = signup_owner(*service_, email, kPassword, "Ann", "Other");
    ASSERT_FALSE(signup);
    EXPECT_TRUE(signup.error().is(kEmailAlreadyRegisteredError));
  }
  // The one merchant is the one added above; the refused sign-ups left none of their own.
  EXPECT_EQ(count("merchants"), 1);
}

// Two sign-ups with one address on two connections (as two processes would have): whichever
// looks first, the second transaction sees the first one's owner, and the loser's merchant goes
// with its transaction.
TEST_F(Owners, ConcurrentSignUpsWithOneAddressLeaveOneOwner) {
  start(Config{.public_registration = true});
  // Opens the same database file again, giving the second service a connection of its own but the
  // same clock and log.
  auto second_store = Store::open(temp_.path() / "merchant.sqlite", {.clock = &clock_, .log = &log_});
  ASSERT_TRUE(second_store);
  const Service second(Config{.public_registration = true}, std::move(*second_store));
  // Each thread counts down once and waits, so neither begins its sign-up before the other is
  // ready. This makes an overlap likely, though the outcome checked below must hold in either
  // order.
  std::latch start_line(2);
  // Both start as failures, so a thread that did not store its result would not count as a winner.
  // Each thread writes only its own element, so no lock is needed.
  common::Result<OwnerSignup> results[2] = {common::fail("not run"), common::fail("not run")};
  {
    // The inner block matters: both jthreads join when it ends, so the results are read only after
    // both writes are finished.
    std::jthread a([&] {
      start_line.arrive_and_wait();
      results[0] = signup_owner(*service_, "ann@shop.example", kPassword, "Ann", "One");
    });
    std::jthread b([&] {
      start_line.arrive_and_wait();
      results[1] = signup_owner(second, "ann@shop.example", kPassword, "Ann", "Two");
    });
  }
  const int winners = int(results[0].has_value()) + int(results[1].has_value());
  EXPECT_EQ(winners, 1);
  for (const auto& result : results) {
    if (!result) {
      EXPECT_TRUE(result.error().is(kEmailAlreadyRegisteredError)) << result.error().message();
    }
  }
  EXPECT_EQ(count("users"), 1);
  EXPECT_EQ(count("merchants"), 1);
  // Registration stores a key along with the merchant, so a single key shows that the loser's rows
  // went together.
  EXPECT_EQ(count("api_keys"), 1);
}

TEST_F(Owners, BootstrapChecksItsProofsInOrder) {
  const Merchant shop = add_merchant();
  // 8 characters of prefix and 48 of "a" make 56; the stored prefix is the first 12,
  // "tvl_key_aaaa".
  const std::string key = "tvl_key_" + std::string(48, 'a');
  ASSERT_TRUE(create_api_key(service_->store(), {.id = "key_1", .merchant_id = shop.id, .label = "default",
                                                 .prefix = key.substr(0, 12), .plaintext = common::SecretString(key)}));
  // Reads service_ at the time of the call, so the same lambda follows each later start.
  const auto bootstrap = [&](std::string_view dashboard, std::string_view api_key, std::string_view password) {
    return bootstrap_owner(*service_, dashboard, api_key, "Owner@Shop.Example", password, "Owner");
  };
  // No dashboard password configured: nothing opens the bootstrap.
  start(Config{.dashboard_password = secret_bytes("  ")});
  // A blank configured password and an empty given one would be equal after trimming; the
  // bootstrap must refuse them all the same.
  EXPECT_EQ(common::testing::error_of(bootstrap("", key, kPassword)).message(), "invalid bootstrap password");

  // The outer blanks are deliberate: the successful call below gives the text with a tab and a
  // newline around it, so both sides must be trimmed to match.
  start(Config{.dashboard_password = secret_bytes(" unlock the dashboard ")});
  struct Case {
    std::string_view dashboard;
    std::string_view api_key;
    std::string_view password;
    std::string_view failure;
  };
  // The rows fail on the dashboard password, then the API key, then the new owner's password; "too
  // short" has 9 characters, one below the minimum.
  const Case cases[] = {
      {"unlock the dashboard!", key, kPassword, "invalid bootstrap password"},
      {"", key, kPassword, "invalid bootstrap password"},
      {"unlock the dashboard", "tvl_key_unknown", kPassword, "valid workspace api key required"},
      {"unlock the dashboard", " ", kPassword, "valid workspace api key required"},
      {"unlock the dashboard", key, "too short", "password must be at least 10 characters"},
  };
  for (const Case& c : cases) {
    auto refused = bootstrap(c.dashboard, c.api_key, c.password);
    ASSERT_FALSE(refused) << c.failure;
    EXPECT_EQ(refused.error().message(), c.failure);
  }
  // This also shows that the refusals above created no user, since any user would close the
  // bootstrap.
  auto made = bootstrap("\tunlock the dashboard\n", " " + key + " ", kPassword);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->merchant.id, shop.id);
  EXPECT_EQ(made->owner.email, "owner@shop.example");
  // Unlike a signed-up owner, a bootstrapped one counts as verified at once.
  EXPECT_EQ(made->owner.email_verified_at, clock_.now());
  EXPECT_EQ(made->owner.role, "owner");
  // Once any user exists, the right proofs no longer open it; a wrong password is refused first.
  EXPECT_EQ(common::testing::error_of(bootstrap("unlock the dashboard", key, kPassword)).message(),
            "bootstrap already completed");
  EXPECT_EQ(common::testing::error_of(bootstrap("wrong", key, kPassword)).message(), "invalid bootstrap password");
}

// What a login asks of the password check, counted: every attempt costs one derivation.
struct CheckLog {
  int calls = 0;
  std::string last_salt;
};
// Kept at namespace scope because counted_check is a plain function and can capture nothing; the
// login loop resets it before each case.
CheckLog check_log;

// Passes the question on to the real check, so counting does not change the outcome of a login.
bool counted_check(std::string_view password, std::string_view hash, std::string_view salt) {
  ++check_log.calls;
  check_log.last_salt = salt;
  return verify_password(password, hash, salt);
}

TEST_F(Owners, LoginRefusesAlikeAndCostsOneDerivationEveryTime) {
  const Merchant shop = add_merchant();
  // The three users share this one hash and salt, so any other salt seen by the check cannot have
  // come from a user's record.
  auto hash = derive_password_hash(kPassword, "");
  ASSERT_TRUE(hash);
  const auto add = [&](std::string email, std::string state, bool twofa) {
    const User user{.id = new_id("usr"), .merchant_id = shop.id, .email = std::move(email), .role = "owner",
                    .state = std::move(state), .created_at = clock_.now(), .updated_at = clock_.now(),
                    .twofa_enabled = twofa};
    EXPECT_TRUE(create_user(service_->store(), hash->hash_hex, hash->salt_hex, twofa ? kTotpSecret : "", user));
  };
  add("ann@shop.example", "active", false);
  add("locked@shop.example", "locked", false);
  add("totp@shop.example", "active", true);
  // The time-based code for now: the counter is Unix time divided by 30, rounded down, so times 60
  // to 89 all give counter 2. The test clock is not advanced here, so the code stays current
  // throughout the loop.
  const std::string code = *hotp(kTotpSecret, std::uint64_t(clock_.now().unix_seconds() / 30));
  // Changes only the last digit, with 9 wrapping to 0: 123455 becomes 123456 and 123459 becomes
  // 123450. The result keeps its length and is sure to differ from the right code.
  const std::string wrong_code = code.substr(0, 5) + (code[5] == '9' ? "0" : std::string(1, char(code[5] + 1)));
  const std::string spaced_code = " " + code + " ";

  struct Case {
    std::string_view email;
    std::string_view password;
    std::string_view code;
    std::string_view failure;  // empty: signed in
  };
  // A wrong password, an unknown address and a locked account must give the same text, so the
  // reply does not tell which it was. The 2FA message appears here only for an active account with
  // the right password.
  const Case cases[] = {
      {"ann@shop.example", "correct horse battery!", "", "invalid credentials"},
      {"nobody@shop.example", kPassword, "", "invalid credentials"},
      {"locked@shop.example", kPassword, "", "invalid credentials"},
      {"totp@shop.example", kPassword, wrong_code, "invalid 2FA code"},
      {"totp@shop.example", kPassword, "", "invalid 2FA code"},
      {"totp@shop.example", kPassword, spaced_code, ""},
      {" ANN@shop.example", kPassword, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    check_log = {};
    auto user = authenticate_user_login(*service_, shop, c.email, c.password, c.code, counted_check);
    EXPECT_EQ(check_log.calls, 1);
    if (c.failure.empty()) {
      ASSERT_TRUE(user) << user.error().message();
      EXPECT_EQ(user->email, common::trim_space(common::to_lower(c.email)));
    } else {
      ASSERT_FALSE(user);
      EXPECT_EQ(user.error().message(), c.failure);
    }
    // With no usable account the check must still run, but on a salt other than the users' shared
    // one: the cost is paid without consulting the stored hash.
    if (c.email.starts_with("nobody") || c.email.starts_with("locked")) {
      EXPECT_NE(check_log.last_salt, hash->salt_hex);
    }
  }
}

}  // namespace
}  // namespace tarvel::merchant
