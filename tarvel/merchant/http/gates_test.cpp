/*
 * Pins which Host and Origin values the merchant service admits, first by calling the matching
 * functions on service_ directly and then by sending requests through the harness's server. The
 * direct tests fix how one list entry compares with one value; the HTTP tests add what comes
 * before and around the lists: public paths, sign-in POSTs, the session's merchant policy and the
 * own-origin rule for writes with a session cookie. Each call to start puts a service with the
 * given configuration in place, so lists set that way hold until the next start. A policy written
 * to the store applies to the next request without a restart.
 */
#include "tarvel/merchant/http/gates.h"

#include <gtest/gtest.h>

#include "tarvel/merchant/routes/service_test_support.h"
#include "tarvel/merchant/store/merchant_policies.h"

namespace tarvel::merchant {
namespace {

using Gates = testing::HttpHarness;

// The list is split at commas and each entry trimmed; the presented host loses its port and its
// case before the comparison. "Shop.Example.COM:8090" thus becomes "shop.example.com" and equals
// the first entry.
TEST_F(Gates, HostsMatchWithoutPortOrCase) {
  start(Config{.allowed_hosts = " Shop.Example.com , shop.example.com:8090, ::1, [2001:db8::1] "});
  // The near miss "shop.example.co" shows that names compare whole, not by prefix. An empty host
  // and a lone "[" are refused, because a list is configured and neither can equal an entry.
  const std::pair<std::string_view, bool> cases[] = {
      {"Shop.Example.COM:8090", true},
      {"shop.example.com", true},
      {" shop.example.com ", true},
      {"shop.example.co", false},
      {"other.example.com", false},
      {"[::1]:8090", true},  // the address inside the brackets, not "["
      {"[2001:db8::1]", true},
      {"[", false},
      {"", false},
  };
  for (const auto& [host, allowed] : cases) {
    // A null policy leaves the decision to the configuration's list alone.
    EXPECT_EQ(host_allowed_for_merchant(*service_, host, nullptr), allowed) << "'" << host << "'";
  }
  // An entry that carries a port never matches.
  start(Config{.allowed_hosts = "shop.example.com:8090"});
  // The port is cut from the request's host but not from the entry, so "shop.example.com" is
  // compared with "shop.example.com:8090" and differs.
  EXPECT_FALSE(host_allowed_for_merchant(*service_, "shop.example.com:8090", nullptr));
  // The same list over HTTP: with no other entry, the host is refused whether or not the request
  // names the port.
  EXPECT_EQ(get("/anything", {{"Host", "shop.example.com:8090"}}).status, 403u);
  EXPECT_EQ(get("/anything", {{"Host", "shop.example.com"}}).status, 403u);
}

// Unlike hosts, origins keep scheme and port in the comparison, and only case and surrounding
// blanks are ignored. A trailing slash in the list entry or an extra ":8443" is therefore enough
// to refuse.
TEST_F(Gates, OriginsMatchWholeWithoutCase) {
  // Each row holds the configured list, the presented origin and whether it passes, in that order.
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"HTTPS://SHOP.EXAMPLE.COM", "https://shop.example.com", true},
      {"https://shop.example.com/", "https://shop.example.com", false},
      {"https://shop.example.co", "https://shop.example.com", false},
      {"https://shop.example.com:8443", "https://shop.example.com", false},
      {"https://a.example, https://shop.example.com ", " https://shop.example.com ", true},
      {"https://shop.example.com", "", true},  // a missing Origin
      {"", "https://evil.example", true},      // no list
  };
  for (const auto& [list, origin, allowed] : cases) {
    // The list belongs to the configuration, so every row needs a service of its own.
    start(Config{.allowed_origins = std::string(list)});
    EXPECT_EQ(origin_allowed_for_merchant(*service_, origin, nullptr), allowed) << list << " / " << origin;
  }
}

// A policy list counts only when something is left after trimming. It then replaces the configured
// list and does not add to it.
TEST_F(Gates, APoliciesBlankListFallsBackToTheConfiguration) {
  start(Config{.allowed_hosts = "shop.example.com"});
  const MerchantPolicy blank{.allowed_hosts = "  "};
  const MerchantPolicy own{.allowed_hosts = "pay.example.com"};
  EXPECT_TRUE(host_allowed_for_merchant(*service_, "shop.example.com", &blank));
  EXPECT_FALSE(host_allowed_for_merchant(*service_, "pay.example.com", &blank));
  EXPECT_TRUE(host_allowed_for_merchant(*service_, "pay.example.com", &own));
  // The configured host is refused here although the configuration still lists it, because the
  // policy's own list has taken its place.
  EXPECT_FALSE(host_allowed_for_merchant(*service_, "shop.example.com", &own));
  // With the configuration and the policy both blank there is no list to fail, so an arbitrary
  // host passes.
  start({});
  EXPECT_TRUE(host_allowed_for_merchant(*service_, "anything.example", &blank));
}

// Three separate questions are asked of each path, and none of them implies the others:
// "/dashboard/login/" with POST has the hard bypass without being public, while "/" is public with
// no bypass.
TEST_F(Gates, PublicPathsAndBypasses) {
  struct Case {
    std::string_view path, method;
    // The public test sees only the path; both bypasses also depend on the method. Despite its
    // function's name, read_bypass is true for some POSTs, such as the one to
    // "/tarveladmin/login".
    bool public_path, read_bypass, hard_bypass;
  };
  // The near misses fix how paths match: "/walletx" and "/api/v1/vorn-chain" lack the slash that
  // ends the public prefix, and "/Wallet" differs only in case.
  const Case cases[] = {
      {"/", "GET", true, false, false},
      {"/wallet/anything", "GET", true, true, false},
      {"/wallet/anything", "POST", true, false, false},
      {"/api/v1/vorn-chain/summary", "HEAD", true, true, false},
      {"/api/v1/wallet-lite/companion-policy", "GET", true, false, false},
      {"/tarveladmin/bootstrap-owner", "GET", true, false, true},
      {"/tarveladmin/bootstrap-owner", "POST", true, true, true},
      {"/tarveladmin/login", "POST", true, true, true},
      {"/tarveladmin/login", "PUT", true, false, false},
      {"/dashboard/login/", "POST", false, false, true},
      {"/dashboard/login/", "DELETE", false, false, false},
      {"/walletx", "GET", false, false, false},
      {"/Wallet", "GET", false, false, false},
      {"/vorn/", "GET", false, false, false},
      {"/api/v1/vorn-chain", "GET", false, false, false},
      {"/tarveladmin/login", "get", true, false, false},  // methods compare with case
  };
  for (const Case& c : cases) {
    EXPECT_EQ(public_pre_auth_path(c.path), c.public_path) << c.path;
    EXPECT_EQ(public_pre_auth_get_bypass(c.path, c.method), c.read_bypass) << c.method << " " << c.path;
    EXPECT_EQ(public_pre_auth_hard_bypass(c.path, c.method), c.hard_bypass) << c.method << " " << c.path;
  }
}

// The gate in front of the harness's routes: 403 is its refusal, 404 a request it let through.
TEST_F(Gates, TheGateOverHttp) {
  // Both lists are set, so a row that passes has either met both or taken a way around them.
  start(Config{.allowed_origins = "https://shop.example.com", .allowed_hosts = "shop.example.com"});
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    // False sends a GET.
    bool post;
    std::string_view path;
    // Host comes first and Origin second in every row, as the failure message below prints the
    // headers by position.
    Headers headers;
    unsigned status;
  };
  const Case cases[] = {
      {false, "/anything", {{"Host", "Shop.Example.COM:8090"}}, 404},
      {false, "/anything", {{"Host", "evil.example"}}, 403},
      {false, "/anything", {{"Host", "shop.example.com"}, {"Origin", "HTTPS://SHOP.EXAMPLE.COM"}}, 404},
      {false, "/anything", {{"Host", "shop.example.com"}, {"Origin", "https://shop.example.com/"}}, 403},
      {false, "/", {{"Host", "evil.example"}}, 403},  // public, yet tested
      {false, "/wallet/x", {{"Host", "evil.example"}, {"Origin", "https://evil.example"}}, 404},
      {false, "/wallet%2Fx", {{"Host", "evil.example"}}, 404},  // decoded: /wallet/x
      {true, "/dashboard/login/", {{"Host", "evil.example"}}, 404},
      {true, "/tarveladmin/login", {{"Host", "evil.example"}}, 404},
      // Sign-in POSTs: a foreign Origin is refused; the page's own origin or a listed one passes.
      {true, "/dashboard/login/", {{"Host", "evil.example"}, {"Origin", "https://attacker.example"}}, 403},
      {true, "/tarveladmin/login", {{"Host", "shop.example.com"}, {"Origin", "https://attacker.example"}}, 403},
      {true,
       "/tarveladmin/signup",
       {{"Host", "Shop.Example.com:8443"}, {"Origin", "http://shop.example.com:8443"}},
       404},
      {true,
       "/tarveladmin/signup",
       {{"Host", "shop.example.com:8443"}, {"Origin", "https://shop.example.com:8443"}, {"X-Forwarded-Proto", "https"}},
       404},
      {true, "/tarveladmin/signup", {{"Host", "shop.example.com:8443"}, {"Origin", "https://shop.example.com:8443"}},
       403},  // scheme: plain HTTP here
      {true, "/dashboard/signup", {{"Host", "internal:9000"}, {"Origin", "https://shop.example.com"}}, 404},
  };
  for (const Case& c : cases) {
    const testing::Answer answer = c.post ? post(c.path, c.headers) : get(c.path, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << (c.headers.empty() ? "" : c.headers[0].second) << " "
                                       << (c.headers.size() > 1 ? c.headers[1].second : "");
    // A refused host and a refused origin get the same body, so the answer does not tell which
    // test failed.
    if (answer.status == 403) {
      EXPECT_EQ(answer.body, "{\n  \"error\": \"origin or host not allowed\"\n}\n");
    }
  }
  // PUT is no sign-in method: the lists apply.
  EXPECT_EQ(raw_status("PUT", "/tarveladmin/login", "evil.example"), 403u);
  // The listed host gets past the gate, and the 404 comes from behind it.
  EXPECT_EQ(raw_status("PUT", "/tarveladmin/login", "shop.example.com"), 404u);
  // OPTIONS is answered with 204 before the host list can refuse it.
  EXPECT_EQ(raw_status("OPTIONS", "/anything", "evil.example"), 204u);
}

// The session cookie leads the gate to a merchant, and that merchant's policy then supplies the
// host list in place of the configuration's.
TEST_F(Gates, ASessionBringsItsMerchantsLists) {
  start(Config{.allowed_hosts = "shop.example.com"});
  const Merchant shop = add_merchant();
  const std::string token = sign_in(add_user(shop, "viewer"));
  // Editing the policy that belongs to this merchant keeps its id and its other settings, so the
  // write below changes only the host list.
  MerchantPolicy policy = *get_or_create_policy(*service_, shop.id);
  policy.allowed_hosts = "pay.example.com";
  ASSERT_TRUE(upsert_merchant_policy(service_->store(), policy));
  // This path has a real route, so passing the gate shows as 200 here and not as 404.
  EXPECT_EQ(get("/api/v1/permissions/wallet.read", {{"Host", "pay.example.com"}, cookie(token)}).status, 200u);
  // The configured host no longer serves this session, since the policy's list replaces the
  // configured one.
  EXPECT_EQ(get("/api/v1/permissions/wallet.read", {{"Host", "shop.example.com"}, cookie(token)}).status, 403u);
  EXPECT_EQ(get("/api/v1/permissions/wallet.read", {{"Host", "pay.example.com"}}).status, 403u);  // no session
}

// A write carried by a live session's cookie must come from the service's own origin or a listed
// one, whatever the lists admit; 404 is the harness's answer to a request the gate let through.
TEST_F(Gates, SessionWritesComeFromTheServicesOwnOrigin) {
  const Merchant shop = add_merchant();
  const std::string live = sign_in(add_user(shop, "owner"));
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers host = {{"Host", "shop.example.com:8090"}};
  struct Case {
    std::string_view method;
    std::string_view origin;  // "-": none sent
    std::string_view fetch_site;  // "-": none sent
    std::string_view content_type;  // with a body; "-": no body
    // Only "cookie" stands for a live session and so brings the write rule into play. The other
    // two show that the same foreign requests pass without one.
    std::string_view credential;  // "cookie", "stale cookie" (a session that does not exist) or "key"
    unsigned status;
  };
  // A matching Origin passes even with text/plain, and any other value, "null" included, is
  // refused. Without an Origin, a Sec-Fetch-Site of "same-site" or "cross-site" refuses even JSON.
  // With neither header, a body must be of type application/json, parameters allowed, because an
  // HTML form can send text/plain or urlencoded data but not JSON. The type itself has to match:
  // "text/plain; x=application/json" is refused. A write without a body passes.
  const Case cases[] = {
      {"POST", "http://shop.example.com:8090", "same-origin", "text/plain", "cookie", 404},
      {"POST", "HTTP://Shop.Example.com:8090", "-", "application/json", "cookie", 404},
      {"POST", "http://evil.example", "cross-site", "text/plain", "cookie", 403},
      {"POST", "null", "-", "text/plain", "cookie", 403},
      {"POST", "http://shop.example.com:9999", "same-site", "text/plain", "cookie", 403},  // another port
      {"POST", "http://blog.example.com:8090", "same-site", "application/json", "cookie", 403},  // a sibling
      {"POST", "http://shop.example.com:8090/", "-", "application/json", "cookie", 403},  // a trailing slash
      {"POST", "https://shop.example.com:8090", "-", "application/json", "cookie", 403},  // not over TLS
      {"POST", "-", "-", "application/json", "cookie", 404},  // a client outside a browser
      {"POST", "-", "-", "application/json; charset=utf-8", "cookie", 404},
      {"POST", "-", "-", "-", "cookie", 404},
      {"POST", "-", "-", "text/plain", "cookie", 403},
      {"POST", "-", "-", "application/x-www-form-urlencoded", "cookie", 403},
      {"POST", "-", "-", "text/plain; x=application/json", "cookie", 403},
      {"POST", "-", "same-origin", "application/json", "cookie", 404},
      {"POST", "-", "same-site", "application/json", "cookie", 403},
      {"POST", "-", "cross-site", "application/json", "cookie", 403},
      {"GET", "http://evil.example", "cross-site", "-", "cookie", 404},  // reads are not held to it
      {"POST", "http://evil.example", "cross-site", "text/plain", "key", 404},
      {"POST", "-", "-", "text/plain", "key", 404},
      {"POST", "http://evil.example", "cross-site", "text/plain", "stale cookie", 404},
  };
  for (const Case& c : cases) {
    Headers headers = host;
    // "-" leaves the header out altogether, which is a different case from sending it empty.
    if (c.origin != "-") headers.emplace_back("Origin", c.origin);
    if (c.fetch_site != "-") headers.emplace_back("Sec-Fetch-Site", c.fetch_site);
    if (c.content_type != "-") headers.emplace_back("Content-Type", c.content_type);
    if (c.credential == "cookie") headers.push_back(cookie(live));
    // The value has no session behind it, so the gate treats the request as one without a session.
    if (c.credential == "stale cookie") headers.push_back(cookie(std::string(48, 'a')));
    // The key is made up and the gate does not check it. A browser attaches cookies by itself but
    // not this header, so the own-origin rule has nothing to guard here.
    if (c.credential == "key") headers.emplace_back("X-API-Key", "tvl_key_any");
    // A row without a content type also sends an empty body, which is the case in which no type is
    // asked for.
    const testing::Answer answer = c.method == "GET" ? get("/api/v1/anything", headers)
                                                     : post("/api/v1/anything", headers,
                                                            c.content_type == "-" ? "" : R"({"url":"x"})");
    EXPECT_EQ(answer.status, c.status) << c.method << " Origin " << c.origin << ", Sec-Fetch-Site " << c.fetch_site
                                       << ", " << c.content_type << ", " << c.credential;
  }

  // Other methods are writes too; public paths and the sign-in POSTs keep their own tests.
  const Headers foreign = {{"Origin", "http://evil.example"}, cookie(live)};
  EXPECT_EQ(raw_request("DELETE", "/api/v1/anything", foreign).status, 403u);
  EXPECT_EQ(raw_request("PUT", "/api/v1/anything", foreign).status, 403u);
  // The path is public, so the write rule is not applied, even with a live cookie and a foreign
  // origin.
  EXPECT_EQ(post("/wallet/anything", foreign, "x").status, 404u);
  // The sign-in POST is refused by its own origin test, which holds with or without a session.
  EXPECT_EQ(post("/tarveladmin/login", foreign, "x").status, 403u);

  // Behind a proxy that terminates TLS, the own origin is https.
  Headers proxied = {{"Host", "shop.example.com"}, {"X-Forwarded-Proto", "https"}, cookie(live)};
  // Origin is added last so that back() can replace it below while the other headers stay the
  // same.
  proxied.emplace_back("Origin", "https://shop.example.com");
  EXPECT_EQ(post("/api/v1/anything", proxied, "x").status, 404u);
  proxied.back().second = "http://shop.example.com";
  EXPECT_EQ(post("/api/v1/anything", proxied, "x").status, 403u);
}

// Listed origins are admitted besides the own one: the merchant policy's list, else the
// configuration's; under a list the API-key requests meet the list as before.
TEST_F(Gates, SessionWritesFromListedOrigins) {
  start(Config{.allowed_origins = "https://app.example.com"});
  const Merchant shop = add_merchant();
  const std::string token = sign_in(add_user(shop, "owner"));
  // Sends one write with either the session cookie or an API key and gives back the status. The
  // pair type is written out because a bare braced list cannot be an arm of a conditional
  // expression.
  const auto write_from = [&](std::string_view origin, bool with_cookie) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Origin", std::string(origin)}};
    headers.push_back(with_cookie ? cookie(token) : std::pair<std::string, std::string>{"X-API-Key", "tvl_key_any"});
    return post("/api/v1/anything", headers, "x").status;
  };
  EXPECT_EQ(write_from("https://app.example.com", true), 404u);
  EXPECT_EQ(write_from("https://app.example.com", false), 404u);
  // Both requests are refused, but by different rules: the cookie's by the own-or-listed test for
  // session writes, the key's by the configured list.
  EXPECT_EQ(write_from("https://pay.example.com", true), 403u);
  EXPECT_EQ(write_from("https://pay.example.com", false), 403u);

  MerchantPolicy policy = *get_or_create_policy(*service_, shop.id);
  policy.allowed_origins = "https://pay.example.com";
  ASSERT_TRUE(upsert_merchant_policy(service_->store(), policy));
  // The policy's list now decides for this session, so the two origins change places: the one only
  // the configuration lists is refused.
  EXPECT_EQ(write_from("https://pay.example.com", true), 404u);
  EXPECT_EQ(write_from("https://app.example.com", true), 403u);
}

}  // namespace
}  // namespace tarvel::merchant
