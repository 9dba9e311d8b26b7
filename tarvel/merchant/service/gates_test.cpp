/*
 * Tests the host and origin gate at two levels: the predicates called directly with a policy or
 * null, and whole HTTP requests sent through the harness. Each call of start sets up the service
 * anew with the lists under test, so a test can go through several configurations. Direct calls
 * show how one entry is compared and which list applies; the HTTP tests show how path, method,
 * headers and session combine into a status.
 */
#include "tarvel/merchant/service/gates.h"

#include <gtest/gtest.h>

#include "tarvel/merchant/service/service_test_support.h"
#include "tarvel/merchant/store/merchant_policies.h"

namespace tarvel::merchant {
namespace {

using Gates = testing::HttpHarness;

TEST_F(Gates, HostsMatchWithoutPortOrCase) {
  // The entries mix blanks, upper case, a port and both ways of writing an IPv6 address, so one
  // list covers each normalization. The request's port is dropped before comparing:
  // "Shop.Example.COM:8090" becomes "shop.example.com" and meets the first entry, while
  // "[::1]:8090" meets the unbracketed "::1".
  start(Config{.allowed_hosts = " Shop.Example.com , shop.example.com:8090, ::1, [2001:db8::1] "});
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
    EXPECT_EQ(host_allowed_for_merchant(*service_, host, nullptr), allowed) << "'" << host << "'";
  }
  // An entry that carries a port never matches.
  start(Config{.allowed_hosts = "shop.example.com:8090"});
  // The request's host loses its port and the entry keeps its own, so "shop.example.com" is
  // compared with "shop.example.com:8090" and differs. As this is the list's sole entry, both
  // requests below get 403, with and without the port.
  EXPECT_FALSE(host_allowed_for_merchant(*service_, "shop.example.com:8090", nullptr));
  EXPECT_EQ(get("/anything", {{"Host", "shop.example.com:8090"}}).status, 403u);
  EXPECT_EQ(get("/anything", {{"Host", "shop.example.com"}}).status, 403u);
}

TEST_F(Gates, OriginsMatchWholeWithoutCase) {
  // Each case is the configured list, the request's Origin and the expected result. Unlike a host,
  // an origin keeps its port and is compared as a whole: a trailing slash, a port on one side or a
  // missing last letter makes it differ. Blanks around list entries and around the Origin are
  // trimmed.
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
    // The list is part of the configuration, so every case needs its own start.
    start(Config{.allowed_origins = std::string(list)});
    EXPECT_EQ(origin_allowed_for_merchant(*service_, origin, nullptr), allowed) << list << " / " << origin;
  }
}

// A policy's list replaces the configured one and does not add to it: under `own`, the configured
// shop.example.com is refused. A list of blanks counts as no list, so `blank` gives the
// configuration's answer for both hosts.
TEST_F(Gates, APoliciesBlankListFallsBackToTheConfiguration) {
  start(Config{.allowed_hosts = "shop.example.com"});
  const MerchantPolicy blank{.allowed_hosts = "  "};
  const MerchantPolicy own{.allowed_hosts = "pay.example.com"};
  EXPECT_TRUE(host_allowed_for_merchant(*service_, "shop.example.com", &blank));
  EXPECT_FALSE(host_allowed_for_merchant(*service_, "pay.example.com", &blank));
  EXPECT_TRUE(host_allowed_for_merchant(*service_, "pay.example.com", &own));
  EXPECT_FALSE(host_allowed_for_merchant(*service_, "shop.example.com", &own));
  // With the configuration's list empty as well, no list is left to apply and any host passes.
  start({});
  EXPECT_TRUE(host_allowed_for_merchant(*service_, "anything.example", &blank));
}

TEST_F(Gates, PublicPathsAndBypasses) {
  struct Case {
    std::string_view path, method;
    // Three separate answers, none of which implies another: "/" is public without a bypass, and
    // "/dashboard/login/" has the hard bypass for POST without being public. `public_path` depends
    // on the path alone, the other two also on the method. `read_bypass` is not confined to reads,
    // since POST to "/tarveladmin/login" has it.
    bool public_path, read_bypass, hard_bypass;
  };
  // The false rows mark the edges of the matching: "/walletx" shares only the letters of
  // "/wallet/", "/Wallet" differs in case, and "/api/v1/vorn-chain" lacks the further segment that
  // "/api/v1/vorn-chain/summary" has.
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
  start(Config{.allowed_origins = "https://shop.example.com", .allowed_hosts = "shop.example.com"});
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    bool post;
    std::string_view path;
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
    // In every case the Host header comes first and an Origin second, so the message on failure
    // names both.
    EXPECT_EQ(answer.status, c.status) << c.path << " " << (c.headers.empty() ? "" : c.headers[0].second) << " "
                                       << (c.headers.size() > 1 ? c.headers[1].second : "");
    if (answer.status == 403) {
      // The refusal's body is compared byte for byte, with its indentation and final newline.
      EXPECT_EQ(answer.body, "{\n  \"error\": \"origin or host not allowed\"\n}\n");
    }
  }
  // PUT is no sign-in method: the lists apply.
  EXPECT_EQ(raw_status("PUT", "/tarveladmin/login", "evil.example"), 403u);
  EXPECT_EQ(raw_status("PUT", "/tarveladmin/login", "shop.example.com"), 404u);
  // OPTIONS gets 204 even from a host off the list, which a GET of the same path above is refused
  // for.
  EXPECT_EQ(raw_status("OPTIONS", "/anything", "evil.example"), 204u);
}

TEST_F(Gates, ASessionBringsItsMerchantsLists) {
  start(Config{.allowed_hosts = "shop.example.com"});
  const Merchant shop = add_merchant();
  const std::string token = sign_in(add_user(shop, "viewer"));
  // The policy is changed after sign-in and written straight to the store. The 200 below therefore
  // also shows that a session created earlier gets the merchant's current list, not the one it
  // began with.
  MerchantPolicy policy = *get_or_create_policy(*service_, shop.id);
  policy.allowed_hosts = "pay.example.com";
  ASSERT_TRUE(upsert_merchant_policy(service_->store(), policy));
  EXPECT_EQ(get("/api/v1/permissions/wallet.read", {{"Host", "pay.example.com"}, cookie(token)}).status, 200u);
  // The configured host is refused here because the merchant's own list replaces the
  // configuration's. Without the cookie, in the next line, no merchant is known and the configured
  // list applies again, which lacks pay.example.com.
  EXPECT_EQ(get("/api/v1/permissions/wallet.read", {{"Host", "shop.example.com"}, cookie(token)}).status, 403u);
  EXPECT_EQ(get("/api/v1/permissions/wallet.read", {{"Host", "pay.example.com"}}).status, 403u);  // no session
}

}  // namespace
}  // namespace tarvel::merchant
