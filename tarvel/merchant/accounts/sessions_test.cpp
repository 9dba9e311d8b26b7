/*
 * Sends requests through the HTTP harness and judges sessions by the answers, reading the
 * user_sessions rows directly for what the answers do not show. A test signs a user in, passes the
 * token as a cookie and moves clock_ by hand, so limits are checked to the second. Only the
 * recording of a client at sign-in calls create_user_session directly, because it needs a request
 * built field by field.
 */
#include "tarvel/merchant/accounts/sessions.h"

#include <gtest/gtest.h>

#include "tarvel/merchant/credentials.h"
#include "tarvel/merchant/routes/service_test_support.h"
#include "tarvel/merchant/store/merchant_policies.h"
#include "tarvel/merchant/store/sessions.h"

namespace tarvel::merchant {
namespace {

using namespace std::chrono_literals;

// Whole bodies, with their indentation and final newline, because the tests compare them byte for
// byte.
constexpr std::string_view kLoginRequired = "{\n  \"error\": \"login required\"\n}\n";
constexpr std::string_view kInsufficient = "{\n  \"error\": \"insufficient permission\"\n}\n";

class Sessions : public testing::HttpHarness {
 protected:
  // Finds the row by the token's hash, the form in which the store knows it. The text for a
  // missing row is no state a session can have, so a lost row fails the comparison visibly.
  std::string session_state(std::string_view token) {
    SQLite::Statement query(raw(), "SELECT state FROM user_sessions WHERE token_hash = ?1");
    query.bind(1, hash_secret(token));
    return query.executeStep() ? query.getColumn(0).getString() : "(no row)";
  }
  // The expiry in Unix seconds, or -1 without a row, which equals none of the times expected here.
  std::int64_t session_expiry(std::string_view token) {
    SQLite::Statement query(raw(), "SELECT expires_at FROM user_sessions WHERE token_hash = ?1");
    query.bind(1, hash_secret(token));
    return query.executeStep() ? query.getColumn(0).getInt64() : -1;
  }
};

TEST_F(Sessions, PermissionsFollowRolesOverHttp) {
  const Merchant shop = add_merchant();
  const std::string viewer = sign_in(add_user(shop, "viewer"));
  // The third argument is a JSON list of permissions granted on top of the role's own.
  const std::string widened = sign_in(add_user(shop, "viewer", R"(["transfer.*"])"));
  // The closing bracket is left out on purpose, so the list is not valid JSON. Such a user gains
  // nothing from it but keeps what the role grants, as the two cases for this token show.
  const std::string unreadable = sign_in(add_user(shop, "viewer", R"(["transfer.*")"));
  const std::string admin = sign_in(add_user(shop, "admin"));
  const std::string owner = sign_in(add_user(shop, "owner"));
  const std::string stranger = sign_in(add_user(shop, "auditor"));
  struct Case {
    std::string token;  // empty: no cookie
    std::string_view permission;
    unsigned status;
  };
  // The wildcard needs the dot and something after it: transfer.* grants transfer.write, but
  // neither "transfers" nor the bare "transfer". An owner is granted even a name that no other
  // case uses, while a role such as "auditor" is refused what a viewer may do.
  const Case cases[] = {
      {"", "wallet.read", 401},
      {std::string(48, 'a'), "wallet.read", 401},  // no such session
      {viewer, "wallet.read", 200},
      {viewer, "audit.read", 200},
      {viewer, "transfer.read", 403},
      {widened, "transfer.write", 200},
      {widened, "transfers", 403},
      {widened, "transfer", 403},
      {unreadable, "transfer.write", 403},
      {unreadable, "wallet.read", 200},
      {admin, "user.manage", 200},
      {admin, "security.write", 403},
      {owner, "security.write", 200},
      {owner, "anything.at.all", 200},
      {stranger, "wallet.read", 403},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.token.empty()) headers.push_back(cookie(c.token));
    const testing::Answer answer = get(fmt::format("/api/v1/permissions/{}", c.permission), headers);
    EXPECT_EQ(answer.status, c.status) << c.permission << " " << answer.body;
    // 401 means that no caller was found and 403 that the caller lacks the permission, so the body
    // is checked along with the status.
    if (c.status == 401) {
      EXPECT_EQ(answer.body, kLoginRequired);
    } else if (c.status == 403) {
      EXPECT_EQ(answer.body, kInsufficient);
    }
  }
}

TEST_F(Sessions, ExpirySlidesAndAnExpiredSessionIsRevokedWhenShown) {
  const Merchant shop = add_merchant();
  const std::string token = sign_in(add_user(shop, "viewer"));
  const std::string path = "/api/v1/permissions/wallet.read";
  // Signing in at T sets the expiry to T + 12h; the steps below count from there.
  EXPECT_EQ(session_expiry(token), (clock_.now() + 12h).unix_seconds());

  // Used at its last second, the session lives a full lifetime from then.
  clock_.advance(12h);
  EXPECT_EQ(get(path, {cookie(token)}).status, 200);
  EXPECT_EQ(session_expiry(token), (clock_.now() + 12h).unix_seconds());

  // The use at T + 12h moved the expiry to T + 24h, and this brings the clock to T + 24h + 1s, the
  // first second past it.
  clock_.advance(12h + 1s);
  const testing::Answer late = get(path, {cookie(token)});
  EXPECT_EQ(late.status, 401);
  EXPECT_EQ(late.body, kLoginRequired);
  // Checked after the request, because it is the request that revokes the session; the passing of
  // time alone leaves the row active.
  EXPECT_EQ(session_state(token), "revoked");
}

TEST_F(Sessions, ALockedUsersSessionIsRefusedButKept) {
  const Merchant shop = add_merchant();
  const User user = add_user(shop, "viewer");
  const std::string token = sign_in(user);
  const std::string path = "/api/v1/permissions/wallet.read";
  ASSERT_TRUE(update_user_state(service_->store(), user.id, "locked"));
  EXPECT_EQ(get(path, {cookie(token)}).status, 401);
  // The row has to stay active during the lock, or unlocking the user could not bring the same
  // token back, as the last request expects.
  EXPECT_EQ(session_state(token), "active");
  ASSERT_TRUE(update_user_state(service_->store(), user.id, "active"));
  EXPECT_EQ(get(path, {cookie(token)}).status, 200);
}

TEST_F(Sessions, OnlyTheFirstSessionCookieCounts) {
  const std::string token = sign_in(add_user(add_merchant(), "viewer"));
  const std::string name(kSessionCookie);
  // Other cookies are passed over, but the first one with the session's name decides alone. A
  // valid token in second place does not rescue an unknown or blank first one, and an unknown one
  // in second place does no harm. Quotes around the value are removed.
  const std::pair<std::string, unsigned> cases[] = {
      {"theme=dark; " + name + "=" + token, 200},
      {name + "=" + token + "; " + name + "=" + std::string(48, 'b'), 200},
      {name + "=" + std::string(48, 'b') + "; " + name + "=" + token, 401},
      {name + "=  ; " + name + "=" + token, 401},  // the first one is blank
      {name + "=\"" + token + "\"", 200},
  };
  for (const auto& [header, status] : cases) {
    EXPECT_EQ(get("/api/v1/permissions/wallet.read", {{"Cookie", header}}).status, status) << header;
  }
  // A second Cookie line is read after the first.
  EXPECT_EQ(get("/api/v1/permissions/wallet.read", {{"Cookie", "theme=dark"}, cookie(token)}).status, 200);
}

TEST_F(Sessions, StepUpWindowAndSettingsLock) {
  const Merchant shop = add_merchant();
  const User owner = add_user(shop, "owner");
  const std::string token = sign_in(owner);
  const std::string path = "/api/v1/security/settings";
  // Signing in counts as a re-verification, so the settings open at once.
  EXPECT_EQ(post(path, {cookie(token)}).status, 200);

  clock_.advance(900s);  // the default window, to the second
  EXPECT_EQ(post(path, {cookie(token)}).status, 200);
  clock_.advance(1s);
  // The session itself is still valid at 901 seconds; the body tells this 401 apart from the
  // "login required" one.
  const testing::Answer stale = post(path, {cookie(token)});
  EXPECT_EQ(stale.status, 401);
  EXPECT_EQ(stale.body, "{\n  \"error\": \"step_up_required\",\n  \"reauth_required\": true\n}\n");

  // A new sign-in brings a recent re-verification, so only the lock can refuse the next request.
  const std::string fresh = sign_in(owner);
  MerchantPolicy policy = *get_or_create_policy(*service_, shop.id);
  policy.settings_locked_until = clock_.now() + 10min;
  ASSERT_TRUE(upsert_merchant_policy(service_->store(), policy));
  const testing::Answer locked = post(path, {cookie(fresh)});
  EXPECT_EQ(locked.status, 403);
  // The clock starts at 08:00:00 and has moved 900 seconds and 1 more, to 08:15:01; ten minutes on
  // gives 08:25:01.
  EXPECT_EQ(locked.body, "{\n  \"error\": \"settings_locked\",\n  \"locked_until\": \"2027-01-15T08:25:01Z\"\n}\n");
  clock_.advance(10min);  // the lock ends at its time
  // The re-verification is now 600 seconds old, still inside the 900-second window, so this
  // succeeds without another sign-in.
  EXPECT_EQ(post(path, {cookie(fresh)}).status, 200);
}

TEST_F(Sessions, StoreErrorsAnswer500) {
  const std::string token = sign_in(add_user(add_merchant(), "viewer"));
  // The table is dropped only after the sign-in, which needs it. The request then meets a store
  // error while looking for its user, and this must not pass for a missing sign-in with a 401.
  raw().exec("DROP TABLE users");
  const testing::Answer answer = get("/api/v1/permissions/wallet.read", {cookie(token)});
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "{\n  \"error\": \"no such table: users\"\n}\n");
}

TEST_F(Sessions, ASignInRecordsItsClientAndStoresOnlyTheTokensHash) {
  const User user = add_user(add_merchant(), "viewer");
  common::http::Request request;
  request.remote_address = "127.0.0.1:5000";  // a trusted proxy
  // The forwarded address counts because the connection comes from a trusted proxy; it is the one
  // expected in the session, not 127.0.0.1.
  request.headers.add("X-Forwarded-For", "203.0.113.7");
  request.headers.add("User-Agent", "  Mozilla/5.0 (Linux; Android 14) Mobile  ");
  auto created = create_user_session(*service_, user, request);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  const UserSession& s = created->session;
  EXPECT_EQ(created->token.size(), 48u);
  EXPECT_TRUE(s.id.starts_with("sess_"));
  EXPECT_EQ(s.state, "active");
  EXPECT_EQ(s.ip_address, "203.0.113.7");
  EXPECT_EQ(s.user_agent, "Mozilla/5.0 (Linux; Android 14) Mobile");
  // The agent names both Linux and Android, so this also checks that Android is tried first.
  EXPECT_EQ(s.device_label, "Android");
  EXPECT_EQ(s.expires_at, clock_.now() + 12h);
  EXPECT_EQ(s.step_up_at, clock_.now());
  // Exactly one row is found under the hash of the token that was handed out, which ties the
  // cookie's value to the stored session.
  EXPECT_EQ(raw()
                .execAndGet("SELECT COUNT(1) FROM user_sessions WHERE token_hash = '" +
                            hash_secret(created->token.view()) + "'")
                .getInt(),
            1);

  // The Macintosh agent matches through "Mac OS" after lower-casing, and an empty agent holds no
  // mark and gets the general label.
  const std::pair<std::string_view, std::string_view> labels[] = {
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)", "iPhone"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64)", "Windows browser"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "Mac browser"},
      {"Mozilla/5.0 (X11; Linux x86_64)", "Linux browser"},
      {"", "Browser session"},
  };
  for (const auto& [agent, label] : labels) EXPECT_EQ(infer_device_label(agent), label) << agent;
}

}  // namespace
}  // namespace tarvel::merchant
