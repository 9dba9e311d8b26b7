/*
 * Sends requests to the session and user endpoints and then reads the database, since several
 * answers are 200 even when nothing was changed. The fixture makes one merchant with a signed-in
 * owner; tests add users of other roles, or a second merchant, where they need them. The age of a
 * step-up is set by advancing the harness clock. The last test is a table of callers and what they
 * try to hand on, and it takes in the API key endpoints because they refuse in the same way.
 */
#include "tarvel/merchant/routes/user_handlers.h"

#include <gtest/gtest.h>

#include <map>

#include "tarvel/merchant/routes/account_test_support.h"
#include "tarvel/merchant/store/api_keys.h"
#include "tarvel/merchant/store/merchant_policies.h"
#include "tarvel/merchant/store/sessions.h"
#include "tarvel/merchant/store/users.h"

namespace tarvel::merchant {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using testing::json_of;

class UserRoutes : public testing::AccountHarness {
 protected:
  void SetUp() override {
    AccountHarness::SetUp();
    shop_ = make_merchant();
    // The owner also gets "*" as an extra permission, so it can hand on whatever a test asks for.
    owner_ = make_user(shop_.merchant, "owner", "owner@shop.example", R"(["*"])");
    owner_token_ = sign_in(owner_);
  }

  // Reads the row itself because the endpoint lists only active sessions, and a revoked one would
  // just be gone from it.
  std::string session_state(std::string_view id) {
    return raw().execAndGet(fmt::format("SELECT state FROM user_sessions WHERE id = '{}'", id)).getString();
  }
  std::string user_state(std::string_view id) {
    return raw().execAndGet(fmt::format("SELECT state FROM users WHERE id = '{}'", id)).getString();
  }
  // Counts the users of all merchants, so a row created under the wrong merchant would show up
  // too.
  int user_rows() { return raw().execAndGet("SELECT COUNT(1) FROM users").getInt(); }

  // The address and role go between JSON quotes without escaping, so they must not contain quotes
  // or backslashes. permissions is pasted as raw JSON and has to be a complete array.
  std::string user_body(std::string_view email, std::string_view role, std::string_view permissions = "[]") {
    return fmt::format(R"({{"email":"{}","password":"{}","role":"{}","permissions":{}}})", email, testing::kPassword,
                       role, permissions);
  }

  MerchantBootstrap shop_;
  User owner_;
  std::string owner_token_;
};

TEST_F(UserRoutes, SessionsAreListedAndEndedOnlyForTheirOwnUser) {
  // One second between the two sign-ins gives the sessions different times, without which "newest
  // first" would have no definite order.
  clock_.advance(1s);
  const std::string second = sign_in(owner_);
  const User viewer = make_user(shop_.merchant, "viewer", "viewer@shop.example");
  ASSERT_FALSE(sign_in(viewer).empty());
  // The ids come straight from the store. The first of the owner's is the session behind second,
  // and the other one belongs to owner_token_.
  auto own = list_sessions(service_->store(), owner_.id);
  auto theirs = list_sessions(service_->store(), viewer.id);
  ASSERT_TRUE(own && own->size() == 2 && theirs && theirs->size() == 1);

  const testing::Answer listed = get_with("/api/v1/security/sessions/", owner_token_);
  ASSERT_EQ(listed.status, 200u);
  const auto sessions = common::json::parse(listed.body).value().as_array();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].at("id").as_string(), (*own)[0].id);  // newest first

  const auto remove = [&](std::string_view path) { return raw_request("DELETE", path, {cookie(owner_token_)}); };
  EXPECT_EQ(error_of(remove("/api/v1/security/sessions/")), "session id required");
  // Without the closing slash the path misses the handler's prefix, yet the error must be the
  // same.
  EXPECT_EQ(error_of(remove("/api/v1/security/sessions")), "session id required");
  // The answer for another user's session looks like a success; only the state read from the
  // database shows that it was left alone.
  const testing::Answer foreign = remove("/api/v1/security/sessions/" + theirs->front().id);
  EXPECT_EQ(foreign.status, 200u);
  EXPECT_EQ(session_state(theirs->front().id), "active");
  // Ends the session of second while signed in with owner_token_, so second then gets 401 and
  // owner_token_ still works for the PUT below.
  EXPECT_EQ(remove("/api/v1/security/sessions/" + (*own)[0].id).status, 200u);
  EXPECT_EQ(session_state((*own)[0].id), "revoked");
  EXPECT_EQ(get_with("/api/v1/auth/me", second).status, 401u);
  EXPECT_EQ(raw_request("PUT", "/api/v1/security/sessions", {cookie(owner_token_)}).status, 405u);
}

TEST_F(UserRoutes, RevokingTheOtherSessionsNeedsARecentStepUpAndKeepsTheCurrentOne) {
  const std::string other = sign_in(owner_);
  // One second more than 15 minutes makes the step-up stale, but the sessions live on, as the 200
  // for other shows.
  clock_.advance(901s);
  const testing::Answer stale = post("/api/v1/security/sessions/revoke-others", {cookie(owner_token_)});
  EXPECT_EQ(stale.status, 401u);
  EXPECT_EQ(stale.body, "{\n  \"error\": \"step_up_required\",\n  \"reauth_required\": true\n}\n");
  // The refused request must not have revoked anything.
  EXPECT_EQ(get_with("/api/v1/auth/me", other).status, 200u);

  // A new sign-in brings a fresh step-up. The two earlier sessions stay open, so there is
  // something to revoke.
  const std::string fresh = sign_in(owner_);
  // The guard now lets the request through, and the GET gets as far as the method check.
  EXPECT_EQ(get_with("/api/v1/security/sessions/revoke-others", fresh).status, 405u);
  EXPECT_EQ(post("/api/v1/security/sessions/revoke-others", {cookie(fresh)}).status, 200u);
  EXPECT_EQ(get_with("/api/v1/auth/me", fresh).status, 200u);
  EXPECT_EQ(get_with("/api/v1/auth/me", other).status, 401u);
  EXPECT_EQ(get_with("/api/v1/auth/me", owner_token_).status, 401u);
}

TEST_F(UserRoutes, ANewUserIsAViewerByDefaultAndItsAddressIsNobodyElses) {
  // Tokens are returned only with this setting, so the service is started again and the owner
  // signs in to the new one.
  start(Config{.dev_return_email_tokens = true});
  owner_token_ = sign_in(owner_);
  // The address has outer blanks and capitals and no role is given, so the checks below see both
  // the normalizing and the default role.
  const testing::Answer made = post_json("/api/v1/security/users", owner_token_,
                                         R"({"email":" Staff@Shop.example ","password":"correct horse battery"})");
  ASSERT_EQ(made.status, 201u) << made.body;
  const boost::json::object answer = json_of(made);
  EXPECT_EQ(answer.at("user").at("role"), "viewer");
  EXPECT_EQ(answer.at("user").at("email"), "staff@shop.example");
  EXPECT_EQ(answer.at("user").as_object().if_contains("permissions_json"), nullptr);
  EXPECT_EQ(answer.at("verify_token").at("kind"), "verify_email");
  EXPECT_EQ(answer.at("verify_token").at("plaintext").as_string().size(), 48u);

  // Another merchant's address, in any case, is taken: a sign-in by address must find one user.
  const MerchantBootstrap other = make_merchant("Other");
  const User elsewhere = make_user(other.merchant, "owner", "boss@other.example");
  // Taken after all the users this test needs, so an unchanged count later means that none of the
  // refused requests left a row.
  const std::string before = std::to_string(user_rows());
  // The first address belongs to another merchant and differs in case; the second is taken within
  // the same merchant.
  for (const std::string_view email : {"BOSS@other.example", "owner@shop.example"}) {
    const testing::Answer taken = post_json("/api/v1/security/users", owner_token_, user_body(email, "operator"));
    EXPECT_EQ(taken.status, 400u);
    EXPECT_EQ(error_of(taken), "email already registered");
  }
  EXPECT_EQ(error_of(post_json("/api/v1/security/users", owner_token_, user_body("", "operator"))), "email required");
  // The address is good enough to pass, so the five-character password is what gets refused.
  EXPECT_EQ(error_of(post_json("/api/v1/security/users", owner_token_, R"({"email":"a@b","password":"short"})")),
            "password must be at least 10 characters");
  EXPECT_EQ(std::to_string(user_rows()), before);

  // A stale step-up creates nobody: the new user's first session would start stepped up.
  clock_.advance(901s);
  const testing::Answer stale =
      post_json("/api/v1/security/users", owner_token_, user_body("late@shop.example", "viewer"));
  EXPECT_EQ(stale.status, 401u);
  EXPECT_TRUE(json_of(stale).at("reauth_required").as_bool());
  EXPECT_EQ(std::to_string(user_rows()), before);
}

TEST_F(UserRoutes, LockedSettingsRefuseChangesButNotTheList) {
  auto policy = get_merchant_policy(service_->store(), shop_.merchant.id);
  // A new merchant already has a policy row; the test changes that one, so its other settings stay
  // as they were.
  ASSERT_TRUE(policy && *policy);
  (*policy)->settings_locked_until = clock_.now() + 10min;
  ASSERT_TRUE(upsert_merchant_policy(service_->store(), **policy));
  const User staff = make_user(shop_.merchant, "operator", "op@shop.example");

  const testing::Answer refused =
      post_json("/api/v1/security/users", owner_token_, user_body("new@shop.example", "viewer"));
  EXPECT_EQ(refused.status, 403u);
  // The harness clock stands at 08:00, and ten minutes of lock end at 08:10.
  EXPECT_EQ(json_of(refused).at("locked_until"), "2027-01-15T08:10:00Z");
  // 403 and not 405: the settings lock is checked before the method.
  EXPECT_EQ(raw_request("PUT", "/api/v1/security/users", {cookie(owner_token_)}).status, 403u);
  EXPECT_EQ(post("/api/v1/security/users/" + staff.id + "/lock", {cookie(owner_token_)}).status, 403u);
  const testing::Answer listed = get_with("/api/v1/security/users", owner_token_);
  EXPECT_EQ(listed.status, 200u);
  // The owner and the operator; the refused user was not added.
  EXPECT_EQ(common::json::parse(listed.body).value().as_array().size(), 2u);
  EXPECT_EQ(user_state(staff.id), "active");
}

TEST_F(UserRoutes, LockAndUnlockTakeExactlyTwoSegments) {
  const User staff = make_user(shop_.merchant, "operator", "op@shop.example");
  const std::string staff_token = sign_in(staff);
  const std::string base = "/api/v1/security/users/" + staff.id;
  // Each row misses the accepted form in one way: no id, a segment too many, the wrong method, an
  // unknown action, no action. Only the missing id is a 400.
  const std::tuple<std::string_view, std::string, unsigned, std::string_view> cases[] = {
      {"POST", "/api/v1/security/users/", 400, "user id required"},
      {"POST", base + "/lock/now", 404, "not found"},
      {"GET", base + "/lock", 404, "not found"},
      {"POST", base + "/disable", 404, "not found"},
      {"POST", base, 404, "not found"},
  };
  for (const auto& [method, path, status, error] : cases) {
    const testing::Answer answer = raw_request(method, path, {cookie(owner_token_)});
    EXPECT_EQ(answer.status, status) << method << " " << path;
    EXPECT_EQ(error_of(answer), error) << method << " " << path;
  }
  EXPECT_EQ(user_state(staff.id), "active");

  EXPECT_EQ(post(base + "/lock", {cookie(owner_token_)}).status, 200u);
  EXPECT_EQ(user_state(staff.id), "locked");
  // The lock takes effect on a session that is already open. It is not revoked, though: the same
  // token works again after the unlock.
  EXPECT_EQ(get_with("/api/v1/auth/me", staff_token).status, 401u);
  // The closing slash adds no segment, so this still counts as id and action.
  EXPECT_EQ(post(base + "/unlock/", {cookie(owner_token_)}).status, 200u);
  EXPECT_EQ(get_with("/api/v1/auth/me", staff_token).status, 200u);

  // Another merchant's user is out of reach, whatever its role.
  const MerchantBootstrap other = make_merchant("Other");
  // A viewer holds nothing that the owner lacks, so the unchanged state below comes from the
  // merchant check and not from the check of rights.
  const User stranger = make_user(other.merchant, "viewer", "v@other.example");
  EXPECT_EQ(post("/api/v1/security/users/" + stranger.id + "/lock", {cookie(owner_token_)}).status, 200u);
  EXPECT_EQ(user_state(stranger.id), "active");
}

// Who may hand on which role, permission or key scope: only what they hold themselves.
TEST_F(UserRoutes, NobodyHandsOnARoleOrScopeTheyDoNotHold) {
  // With the scope "*" on this key, rotating it would give the caller a key that may do
  // everything. That is why the admin and security rows for rotate_key expect 403 and the owner's
  // expects 201.
  ASSERT_TRUE(upsert_api_key_policy(service_->store(), {.api_key_id = shop_.api_key.id, .scopes_csv = "*"}));
  const User admin = make_user(shop_.merchant, "admin", "admin@shop.example");
  const User security = make_user(shop_.merchant, "security", "security@shop.example");
  // The viewer role alone would not get past the guard of the user endpoints; the extra
  // "user.manage" does. "transfer.*" is there to be handed on.
  const User delegate = make_user(shop_.merchant, "viewer", "delegate@shop.example", R"(["user.manage","transfer.*"])");
  const User operator_user = make_user(shop_.merchant, "operator", "operator@shop.example");
  // The operator is missing because it only serves as a user to be locked.
  const std::map<std::string_view, const User*> callers = {
      {"owner", &owner_}, {"admin", &admin}, {"security", &security}, {"delegate", &delegate}};

  enum class Act { create_user, create_key, rotate_key, lock };
  struct Case {
    std::string_view caller;
    Act act;
    std::string_view asked;  // role, scopes, or the locked user's role
    // A raw JSON array for user_body; the acts other than create_user do not use it.
    std::string_view permissions;
    unsigned status;
  };
  // A wildcard has to be held as such: the admin may give "transfer.write" but not "transfer.*",
  // while the delegate may give "transfer.*" but not "wallet.write" beside it. Blank entries ask
  // for nothing. "superuser" is a 400 because the role's name is checked before the caller's
  // rights.
  const Case cases[] = {
      {"admin", Act::create_user, "operator", "[]", 201},
      {"admin", Act::create_user, "", "[]", 201},
      {"admin", Act::create_user, "owner", "[]", 403},
      {"admin", Act::create_user, "security", "[]", 403},
      {"admin", Act::create_user, "viewer", R"(["*"])", 403},
      {"admin", Act::create_user, "viewer", R"(["transfer.*"])", 403},
      {"admin", Act::create_user, "viewer", R"(["transfer.write","  "])", 201},
      {"admin", Act::create_user, "superuser", "[]", 400},
      {"security", Act::create_user, "admin", "[]", 403},
      {"delegate", Act::create_user, "viewer", R"(["transfer.*"])", 201},
      {"delegate", Act::create_user, "viewer", R"(["transfer.*","wallet.write"])", 403},
      {"owner", Act::create_user, "owner", R"(["*"])", 201},
      {"admin", Act::create_key, "*", "", 403},
      {"admin", Act::create_key, "transfer.write, wallet.read", "", 201},
      {"admin", Act::create_key, "", "", 201},
      {"security", Act::create_key, "transfer.write", "", 403},
      {"security", Act::create_key, "wallet.read", "", 201},
      {"owner", Act::create_key, "*", "", 201},
      {"security", Act::rotate_key, "", "", 403},
      {"admin", Act::rotate_key, "", "", 403},
      {"admin", Act::lock, "owner", "", 403},
      {"security", Act::lock, "operator", "", 403},
      {"admin", Act::lock, "operator", "", 200},
      {"owner", Act::rotate_key, "", "", 201},
  };
  // Numbers the addresses, so that no create_user row fails with "email already registered"
  // instead of the status under test.
  int made = 0;
  for (const Case& c : cases) {
    // The act is printed as its place in the enum, so "admin 0 owner []" is the admin creating an
    // owner.
    SCOPED_TRACE(fmt::format("{} {} {} {}", c.caller, static_cast<int>(c.act), c.asked, c.permissions));
    // Every row signs in anew, so the step-up is fresh and a 403 can only come from the row's own
    // request.
    const std::string token = sign_in(*callers.at(c.caller));
    testing::Answer answer;
    switch (c.act) {
      case Act::create_user:
        answer = post_json("/api/v1/security/users", token,
                           user_body(fmt::format("made{}@shop.example", made++), c.asked, c.permissions));
        break;
      case Act::create_key:
        answer = post_json("/api/v1/security/api-keys", token, fmt::format(R"({{"scopes_csv":"{}"}})", c.asked));
        break;
      case Act::rotate_key:
        answer = post_json(fmt::format("/api/v1/security/api-keys/{}/rotate", shop_.api_key.id), token, "");
        break;
      case Act::lock:
        // The asked role picks the target: "owner" means owner_, anything else operator_user.
        answer = post(fmt::format("/api/v1/security/users/{}/lock", c.asked == "owner" ? owner_.id : operator_user.id),
                      {cookie(token)});
        break;
    }
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // In this table every 403 has the same cause and the only 400 is the unknown role. For a
    // success, error_of must find no error text.
    const std::string_view expected_error = c.status == 403   ? "insufficient permission"
                                            : c.status == 400 ? "unknown role"
                                                              : "";
    EXPECT_EQ(error_of(answer), expected_error);
  }
  // The admin's attempt to lock the owner changed nothing, and the owner could still sign in for
  // the last row.
  EXPECT_EQ(user_state(owner_.id), "active");
}

}  // namespace
}  // namespace tarvel::merchant
