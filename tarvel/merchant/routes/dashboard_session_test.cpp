// The dashboard's sign-in, sign-up, logout, workspace key and security headers, over real HTTP
// with cookies.
#include "tarvel/merchant/routes/dashboard_session.h"

#include <gtest/gtest.h>

#include "common/http_content.h"
#include "tarvel/merchant/accounts/owners.h"
#include "tarvel/merchant/routes/dashboard_test_support.h"
#include "tarvel/merchant/store/api_keys.h"
#include "tarvel/merchant/store/sessions.h"
#include "tarvel/merchant/web/login_page.h"
#include "tarvel/merchant/web/security_headers.h"

namespace tarvel::merchant::testing {
namespace {

// Compared whole with the header, so directive order, spacing and the missing final semicolon all
// count. The TLS cases append "; upgrade-insecure-requests" to it, which gives a valid policy only
// because the text ends without a semicolon.
constexpr std::string_view kPolicyWithoutUpgrade =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; connect-src 'self' "
    "http://127.0.0.1:28777 http://localhost:28777; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
    "frame-ancestors 'none'; form-action 'self'";

// Gives the suite its name. Before each test SetUp starts a server with public registration on; a
// test that needs other settings calls start() again, which replaces that server.
class Dashboard : public DashboardTest {};

// PageAnswer::header gives "" for an absent field, so a missing header fails here just like a
// wrong one. The checks are EXPECT, not ASSERT, so one run reports every header that differs.
void expect_page_headers(const PageAnswer& answer, std::string_view policy) {
  EXPECT_EQ(answer.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(answer.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(answer.header("Permissions-Policy"), "camera=(), microphone=(), geolocation=(), payment=()");
  EXPECT_EQ(answer.header("Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_EQ(answer.header("Content-Security-Policy"), policy);
  EXPECT_EQ(answer.header("X-Tarvel-Dashboard-Wallet-Hardening"), "TARVEL_DASHBOARD_WALLET_HARDENING_CR5F=1");
}

TEST_F(Dashboard, PagesCarryTheHeadersAndUpgradeRequestsOnlyOverTls) {
  const std::string upgraded = std::string(kPolicyWithoutUpgrade) + "; upgrade-insecure-requests";
  struct Case {
    std::string_view method;
    std::string_view path;
    HeaderList headers;
    unsigned status;
    std::string policy;  // empty: no page headers expected
  };
  // The upgrade directive follows X-Forwarded-Proto, whose value counts as https whatever its case
  // or padding (" HTTPS "), while "http" leaves the policy plain. A 405 from the login path still
  // carries the page headers; the 405 for HEAD on "/tarveladmin" has no policy.
  const Case cases[] = {
      {"GET", "/tarveladmin/login", {}, 200, std::string(kPolicyWithoutUpgrade)},
      {"GET", "/tarveladmin/login", {{"X-Forwarded-Proto", " HTTPS "}}, 200, upgraded},
      {"GET", "/tarveladmin/login", {{"X-Forwarded-Proto", "http"}}, 200, std::string(kPolicyWithoutUpgrade)},
      {"PUT", "/tarveladmin/login", {}, 405, std::string(kPolicyWithoutUpgrade)},
      {"HEAD", "/tarveladmin/signup", {}, 200, std::string(kPolicyWithoutUpgrade)},
      {"GET", "/tarveladmin/signup", {{"X-Forwarded-Proto", "https"}}, 200, upgraded},
      {"GET", "/tarveladmin", {}, 200, std::string(kPolicyWithoutUpgrade)},
      {"HEAD", "/tarveladmin", {}, 405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.path));
    const PageAnswer answer = send(c.method, c.path, c.headers);
    EXPECT_EQ(answer.status, c.status);
    if (c.policy.empty()) {
      EXPECT_EQ(answer.header("Content-Security-Policy"), "");
    } else {
      expect_page_headers(answer, c.policy);
    }
  }
  EXPECT_EQ(send("GET", "/tarveladmin/login").header("Content-Type"), "text/html; charset=utf-8");

  // Built by calling the policy function directly, so no server restart is needed. The origin is
  // configured with a space on each side and must come out trimmed as the last img-src entry,
  // between "data:" and the next semicolon.
  Config config;
  config.qr_image_origin = " https://qr.example ";
  EXPECT_NE(dashboard_content_security_policy(config, false).find("; img-src 'self' data: https://qr.example; "),
            std::string::npos);
}

// With no user stored, a well-formed login is answered by advice on how to get a first account,
// and the advice depends on whether public registration is on. The answer is HTML although the
// request body is JSON.
TEST_F(Dashboard, LoginBeforeAnyUserAsksForTheFirstOwner) {
  const std::string json_login = R"({"email":"ann@shop.example","password":"owner password 1"})";
  const PageAnswer open = send("POST", "/tarveladmin/login", {{"Content-Type", "application/json"}}, json_login);
  EXPECT_EQ(open.status, 401u);
  EXPECT_EQ(open.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(open.body.find("Create your first owner account before signing in."), std::string::npos);

  start({});  // public registration off
  const PageAnswer closed = send("POST", "/tarveladmin/login", {{"Content-Type", "application/json"}}, json_login);
  EXPECT_EQ(closed.status, 401u);
  EXPECT_NE(closed.body.find("Public sign-up is disabled. Use the internal bootstrap flow."), std::string::npos);
}

// The sign-up comes first because an empty user table would bring the first-owner message instead
// of the failures listed below.
TEST_F(Dashboard, LoginFailuresAnswerThePageAndWriteNoAudit) {
  sign_up("ann@shop.example");
  // Two checks in one: the lookup itself must succeed and it must have found a merchant, since the
  // id is read through both layers next.
  const auto shop = merchant_by_login_email(*service_, "ann@shop.example");
  ASSERT_TRUE(shop && *shop);
  // Written straight to the store because the sign-up helper makes owners without 2FA. The user
  // shares kOwnerPassword, so a login with that password gets past the password check and fails
  // only for want of a code.
  const User totp_user{.id = new_id("usr"), .merchant_id = (*shop)->id, .email = "totp@shop.example",
                       .role = "owner", .state = "active", .created_at = clock_.now(), .updated_at = clock_.now(),
                       .twofa_enabled = true};
  auto hash = derive_password_hash(kOwnerPassword, "");
  ASSERT_TRUE(hash);
  ASSERT_TRUE(create_user(service_->store(), hash->hash_hex, hash->salt_hex, "JBSWY3DPEHPK3PXP", totp_user));
  const auto audit_rows = [&] { return raw().execAndGet("SELECT COUNT(*) FROM audit_logs").getInt(); };
  // Counted after the set-up, since sign-up writes an audit row of its own; a difference at the
  // end can then come only from the failed logins.
  const int audits_before = audit_rows();

  struct Case {
    std::string_view content_type;
    std::string body;
    std::string_view message;
  };
  const Case cases[] = {
      {"application/x-www-form-urlencoded", "email=nobody%40shop.example&password=owner+password+1",
       "Invalid credentials"},
      {"application/x-www-form-urlencoded", "email=ANN%40shop.example&password=wrong+password+1",
       "invalid credentials"},
      {"application/x-www-form-urlencoded", "email=totp%40shop.example&password=owner+password+1",
       "invalid 2FA code"},
      {"application/json", "{not json", "Email and password required"},
      {"application/json", R"({"email":"ann@shop.example"})", "Email and password required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const PageAnswer answer = send("POST", "/tarveladmin/login", {{"Content-Type", std::string(c.content_type)}}, c.body);
    EXPECT_EQ(answer.status, 401u);
    EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");
    // The needle runs from the end of the alert's opening tag to the next "<", so the message must
    // be the alert's entire text, in exactly this case.
    EXPECT_NE(answer.body.find(fmt::format(R"(role="alert">{}<)", c.message)), std::string::npos) << answer.body;
    EXPECT_EQ(answer.header("Set-Cookie"), "");
  }
  EXPECT_EQ(audit_rows(), audits_before);
}

TEST_F(Dashboard, LoginSetsTheSessionCookieAndAnswersByClientKind) {
  sign_up("ann@shop.example");
  // The cookie's Expires is matched to the second further down, which holds only while the test
  // clock stands still between here and the sign-in.
  const common::Time expires = clock_.now() + std::chrono::hours(12);
  const std::string form = "email=+Ann%40Shop.example+&password=owner+password+1";

  const PageAnswer browser =
      send("POST", "/tarveladmin/login", {{"Content-Type", "application/x-www-form-urlencoded"}}, form);
  EXPECT_EQ(browser.status, 303u);
  EXPECT_EQ(browser.header("Location"), "/tarveladmin");
  const std::string cookie = browser.header("Set-Cookie");
  // The token differs on each sign-in, so only the text before and after it is pinned. The ending
  // has HttpOnly directly followed by SameSite, which also shows that Secure is absent on a plain
  // request.
  EXPECT_TRUE(cookie.starts_with(std::string(kSessionCookie) + "=")) << cookie;
  EXPECT_TRUE(cookie.ends_with(
      fmt::format("; Path=/; Expires={}; HttpOnly; SameSite=Strict", common::http::format_http_date(expires))))
      << cookie;
  // Using the cookie on a route that requires a user shows that the session was really stored, not
  // just that a cookie was sent.
  EXPECT_EQ(send("GET", "/api/v1/auth/me", {{"Cookie", session_of(browser)}}).status, 200u);

  const PageAnswer secure = send("POST", "/tarveladmin/login",
                                {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Forwarded-Proto", "https"}},
                                form);
  EXPECT_TRUE(secure.header("Set-Cookie").ends_with("; HttpOnly; Secure; SameSite=Strict"));

  // Only the JSON client gets a 200 with a body instead of the redirect. member() returns raw JSON
  // text, hence "true" without quotes and a substring search inside the user and merchant objects.
  const PageAnswer json = send("POST", "/tarveladmin/login",
                              {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                              R"({"email":"ann@shop.example","password":"owner password 1"})");
  EXPECT_EQ(json.status, 200u) << json.body;
  EXPECT_EQ(json.member("ok"), "true");
  EXPECT_NE(json.member("user").find(R"("email":"ann@shop.example")"), std::string::npos);
  EXPECT_NE(json.member("merchant").find(R"("name":"Acme Shop")"), std::string::npos);
  // One row for each of the three sign-ins above: browser, TLS and JSON. The sign-up is audited
  // under its own action and does not count here.
  EXPECT_EQ(raw().execAndGet("SELECT COUNT(*) FROM audit_logs WHERE action = 'login'").getInt(), 3);
}

TEST_F(Dashboard, SignUpLoadsTheFirstKeyAsTheWorkspace) {
  const std::string cookie = sign_up("ann@shop.example");
  const PageAnswer workspace = send("GET", "/tarveladmin/workspace", {{"Cookie", cookie}});
  EXPECT_EQ(workspace.status, 200u) << workspace.body;
  EXPECT_EQ(workspace.member("loaded"), "true");
  EXPECT_EQ(workspace.member("merchant_name"), R"("Acme Shop")");
  // The cookie is "name=value", so the text after the first "=" is the session token, under which
  // the service keeps the workspace key.
  const std::string key(service_->workspace_key(cookie.substr(cookie.find('=') + 1)).view());
  ASSERT_TRUE(key.starts_with("tvl_key_"));
  EXPECT_EQ(workspace.member("masked_prefix"), "\"" + key.substr(0, 12) + "\"");
  // "Acme Shop" becomes "acme-shop" and the time comes from the test clock, so the expected name
  // changes if the clock's starting time does.
  EXPECT_EQ(workspace.member("workspace_filename"), R"("acme-shop-20270115-080000.tarvelws.json")");
  // Read before Bob signs up, while Ann's is the only sign-up row. The exact match also keeps the
  // password and merchant name out of the audit details.
  EXPECT_EQ(raw().execAndGet("SELECT details_json FROM audit_logs WHERE action = 'signup'").getString(),
            R"({"email":"ann@shop.example"})");

  const PageAnswer browser = send("POST", "/tarveladmin/signup", {{"Content-Type", "application/x-www-form-urlencoded"}},
                                 "email=bob%40shop.example&password=owner+password+1&merchant_name=Bob");
  EXPECT_EQ(browser.status, 303u);
  EXPECT_EQ(browser.header("Location"), "/tarveladmin");
  EXPECT_EQ(send("GET", "/api/v1/auth/me", {{"Cookie", session_of(browser)}}).status, 200u);

  // The same failure kind is shown by client: a form sign-up gets the HTML page with status 400,
  // while the JSON request after it gets an error object.
  const PageAnswer taken = send("POST", "/tarveladmin/signup", {{"Content-Type", "application/x-www-form-urlencoded"}},
                               "email=bob%40shop.example&password=owner+password+1");
  EXPECT_EQ(taken.status, 400u);
  EXPECT_NE(taken.body.find("email already registered"), std::string::npos);
  EXPECT_EQ(taken.header("Content-Type"), "text/html; charset=utf-8");
  const PageAnswer bad = send("POST", "/tarveladmin/signup", {{"Content-Type", "application/json"}}, R"({"email": 5})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.member("error"), R"("bad json")");
  EXPECT_EQ(send("PUT", "/tarveladmin/signup").status, 405u);
}

// The body would be accepted with registration on, so the refusal can come only from the setting;
// no cookie may be set.
TEST_F(Dashboard, SignUpRefusedWhileRegistrationIsOff) {
  start({});
  const PageAnswer json = send("POST", "/tarveladmin/signup", {{"Content-Type", "application/json"}},
                              R"({"email":"ann@shop.example","password":"owner password 1"})");
  EXPECT_EQ(json.status, 400u);
  EXPECT_EQ(json.member("error"), R"("public registration disabled")");
  EXPECT_EQ(json.header("Set-Cookie"), "");
}

TEST_F(Dashboard, LogoutClearsTheCookieWithOrWithoutASession) {
  // Sent without Accept or Content-Type, so it counts as a browser and is redirected. The clearing
  // cookie has an empty value and Max-Age=0, which makes the browser drop it at once.
  const PageAnswer anonymous = send("POST", "/tarveladmin/logout");
  EXPECT_EQ(anonymous.status, 303u);
  EXPECT_EQ(anonymous.header("Location"), "/tarveladmin");
  EXPECT_EQ(anonymous.header("Set-Cookie"),
            std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");

  const std::string cookie = sign_up("ann@shop.example");
  const std::string token = cookie.substr(cookie.find('=') + 1);
  // Without a key loaded beforehand, the check after logout that the key is gone would pass for
  // nothing.
  ASSERT_FALSE(service_->workspace_key(token).empty());
  const PageAnswer json = send("POST", "/tarveladmin/logout", {{"Cookie", cookie}, {"Accept", "application/json"}});
  EXPECT_EQ(json.status, 200u);
  EXPECT_EQ(json.member("ok"), "true");
  EXPECT_TRUE(json.header("Set-Cookie").starts_with(std::string(kSessionCookie) + "=;"));
  EXPECT_TRUE(service_->workspace_key(token).empty());
  EXPECT_EQ(send("GET", "/tarveladmin/workspace", {{"Cookie", cookie}}).status, 401u);
  // Two logouts were sent but only one had a session, so the anonymous one leaves no audit row.
  EXPECT_EQ(raw().execAndGet("SELECT COUNT(*) FROM audit_logs WHERE action = 'logout'").getInt(), 1);
  EXPECT_EQ(send("DELETE", "/tarveladmin/logout").status, 405u);
}

TEST_F(Dashboard, WorkspaceKeyTakesAnyActiveKeyAndRefusesTheRest) {
  const std::string ann = sign_up("ann@shop.example");
  const std::string token = ann.substr(ann.find('=') + 1);
  // Kept to show after each refused POST that the key already loaded in the session stays in
  // place.
  const common::SecretString first_key = service_->workspace_key(token);
  // Bob signs up only to provide an active key of another merchant, which Ann's session then
  // loads: the key need not belong to the signed-in user's merchant.
  const std::string bob = sign_up("bob@shop.example", "Bob Shop");
  const std::string bob_key(service_->workspace_key(bob.substr(bob.find('=') + 1)).view());
  const HeaderList as_ann = {{"Cookie", ann}, {"Content-Type", "application/json"}};

  struct Case {
    std::string body;
    unsigned status;
    std::string error;
  };
  // A wrong type or a non-object body is "bad json", but a bare null counts as an object without
  // the key. A blank key is treated as missing (400), while an unknown one is an authorization
  // failure (401).
  const Case refusals[] = {
      {R"({"api_key": 5})", 400, "bad json"},
      {"[1]", 400, "bad json"},
      {R"({"api_key": "  "})", 400, "api_key required"},
      {"null", 400, "api_key required"},
      {R"({"api_key": "tvl_key_unknown"})", 401, "invalid workspace api key"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.body);
    const PageAnswer answer = send("POST", "/tarveladmin/workspace", as_ann, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.member("error"), "\"" + c.error + "\"");
    EXPECT_EQ(service_->workspace_key(token), first_key);
  }

  // The key is sent with a space on each side; the stored value compared below is the bare key, so
  // it is trimmed before lookup and storage.
  const PageAnswer loaded = send("POST", "/tarveladmin/workspace", as_ann, fmt::format(R"({{"api_key":" {} "}})", bob_key));
  EXPECT_EQ(loaded.status, 200u) << loaded.body;
  EXPECT_EQ(loaded.member("masked_prefix"), "\"" + bob_key.substr(0, 12) + "\u2026\"");
  EXPECT_EQ(std::string(service_->workspace_key(token).view()), bob_key);
  EXPECT_EQ(send("DELETE", "/tarveladmin/workspace", {{"Cookie", ann}}).member("ok"), "true");
  EXPECT_TRUE(service_->workspace_key(token).empty());

  EXPECT_EQ(send("GET", "/tarveladmin/workspace").member("error"), R"("dashboard not authorized")");
  // Sent with a valid session, so the 405 is about the method and not about a missing sign-in.
  EXPECT_EQ(send("PUT", "/tarveladmin/workspace", {{"Cookie", ann}}).status, 405u);
}

TEST(MaskedWorkspaceKey, CutsAfterTwelveBytes) {
  // The length is measured after trimming: " abcdefghijkl " has 14 bytes but 12 once trimmed and
  // stays whole, while 13 bytes are cut to 12 plus the ellipsis.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"   ", ""}, {"abcdefghijkl", "abcdefghijkl"}, {" abcdefghijkl ", "abcdefghijkl"},
      {"abcdefghijklm", "abcdefghijkl\u2026"},
  };
  for (const auto& [key, masked] : cases) EXPECT_EQ(masked_workspace_key(key), masked) << key;
}

TEST_F(Dashboard, LoginPageEscapesItsTextsAndShowsCardsBySettings) {
  Config config;
  config.brand_name = "Shop <b>One</b>";
  config.support_email = "help@shop.example";
  start(std::move(config));
  // Rendered directly, without HTTP, so that a chosen message can be passed in. Both the brand
  // name from the settings and the message must come out as text, not as markup.
  const std::string page = render_login_page(*service_, "<script>alert(1)</script>");
  EXPECT_NE(page.find("<title>Shop &lt;b&gt;One&lt;/b&gt; Login</title>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("help@shop.example"), std::string::npos);
  EXPECT_EQ(page.find("id=\"signup-card\""), std::string::npos);
  EXPECT_EQ(page.find("id=\"bootstrap-card\""), std::string::npos);
  // No "{{" may be left in the finished page, where a visitor would see it.
  EXPECT_EQ(page.find("{{"), std::string::npos);
  EXPECT_EQ(render_login_page(*service_, " ").find("role=\"alert\""), std::string::npos);

  // The earlier start() moved from config, so it is reset before reuse; that also drops the brand
  // name and support address, and the page then has no "Support:" line.
  config = {};
  config.public_registration = true;
  config.dashboard_password = common::SecretBytes(common::as_bytes(std::string_view("internal")));
  start(std::move(config));
  const std::string open = render_login_page(*service_, "");
  EXPECT_NE(open.find("<h2>Create first owner</h2>"), std::string::npos);
  EXPECT_NE(open.find("id=\"bootstrap-card\""), std::string::npos);
  EXPECT_EQ(open.find("Support:"), std::string::npos);
  // The heading depends on whether any user exists, read at each rendering: the same service
  // offers "Create first owner" before this sign-up and "Create account" after it.
  sign_up("ann@shop.example");
  EXPECT_NE(render_login_page(*service_, "").find("<h2>Create account</h2>"), std::string::npos);
}

}  // namespace
}  // namespace tarvel::merchant::testing
