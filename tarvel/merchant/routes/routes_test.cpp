// The listener's chain and route table over real HTTP: every route registered, the rate limits with
// their buckets, the preflight, the host and origin gate, the redirects and the body limit.
#include "tarvel/merchant/routes/routes.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tarvel/merchant/http/request_chain.h"
#include "tarvel/merchant/routes/chain_test_support.h"

namespace tarvel::merchant {
namespace {

using testing::ChainTest;
using testing::error_body;
using testing::RawAnswer;
using testing::RawRequest;

// The answer of a request that reached no route of its own.
bool is_catch_all(const RawAnswer& answer) { return answer.status == 404 && answer.body == error_body("not found"); }

// Every path the listener routes, copied from the route table's definition rather than from the code.
const std::vector<std::string> kPatterns = {
      "/healthz",
      "/livez",
      "/readyz",
      "/api/v1/seed-registry",
      "/metrics",
      "/wallet",
      "/wallet/",
      "/api/v1/wallet-lite/status",
      "/wallet-lite/status",
      "/wallet-lite/downloads",
      "/wallet-lite/vault-policy",
      "/api/v1/wallet-lite/companion-policy",
      "/api/v1/wallet-lite/downloads",
      "/api/v1/wallet-lite/vault-policy",
      "/downloads/tarvel-wallet-companion/linux-amd64/tarvel_linux_amd64_prod",
      "/downloads/tarvel-wallet-companion/windows-amd64/tarvel_windows_amd64_companion.exe",
      "/downloads/tarvel-wallet-companion/windows-amd64/murokcore.dll",
      "/downloads/tarvel-wallet-companion/windows-amd64/tarvel_wallet_companion_windows_amd64.zip",
      "/tarveladmin",
      "/tarveladmin/",
      "/tarveladmin/login",
      "/tarveladmin/signup",
      "/tarveladmin/logout",
      "/tarveladmin/bootstrap-owner",
      "/tarveladmin/workspace",
      "/tarveladmin/workspace/export",
      "/tarveladmin/workspace/import",
      "/dashboard",
      "/dashboard/",
      "/api/v1/auth/bootstrap-status",
      "/api/v1/auth/me",
      "/api/v1/auth/reverify",
      "/api/v1/auth/2fa-stepup",
      "/api/v1/auth/email/verify/request",
      "/api/v1/auth/email/verify/confirm",
      "/api/v1/auth/password-reset/request",
      "/api/v1/auth/password-reset/confirm",
      "/api/v1/security/sessions",
      "/api/v1/security/sessions/",
      "/api/v1/security/sessions/revoke-others",
      "/api/v1/security/users",
      "/api/v1/security/users/",
      "/api/v1/security/2fa/setup",
      "/api/v1/security/2fa/confirm",
      "/api/v1/security/2fa/cancel",
      "/api/v1/security/2fa/disable",
      "/api/v1/security/beneficiaries",
      "/api/v1/security/beneficiaries/",
      "/api/v1/security/policy",
      "/api/v1/security/audit",
      "/api/v1/security/events",
      "/api/v1/security/api-keys",
      "/api/v1/security/api-keys/",
      "/api/v1/admin/register",
      "/api/v1/admin/address-pool",
      "/public/register",
      "/api/v1/me",
      "/api/v1/runtime",
      "/api/v1/stream",
      "/api/v1/wallets",
      "/api/v1/wallets/",
      "/api/v1/address/validate",
      "/api/v1/client-scan/outputs",
      "/api/v1/wallet-auth/challenge",
      "/api/v1/wallet-auth/authorize",
      "/api/v1/wallet-auth/status",
      "/api/v1/client-transfer/intent",
      "/api/v1/client-transfer/submit",
      "/api/v1/client-transfer/record",
      "/api/v1/v19-migration/import-credit",
      "/api/v1/client-companion/manifest",
      "/api/v1/wallet-apps/manifest",
      "/downloads/tarvel-companion/linux-amd64/tarvel_linux_amd64_prod",
      "/downloads/tarvel-companion/windows-amd64/tarvel_windows_amd64_companion.exe",
      "/downloads/tarvel-companion/windows-amd64/murokcore.dll",
      "/downloads/tarvel/extension/tarvel-extension.zip",
      "/downloads/tarvel/desktop/windows-amd64/tarvel-desktop-windows.zip",
      "/downloads/tarvel-wallet-apps/extension/tarvel_browser_extension_buildfix14k.zip",
      "/downloads/tarvel-wallet-apps/desktop/windows-amd64/tarvel_desktop_windows_amd64_buildfix14k.zip",
      "/api/v1/payment-intents",
      "/api/v1/payment-intents/",
      "/api/v1/transfers/quote",
      "/api/v1/transfers",
      "/api/v1/transfers/",
      "/api/v1/webhooks",
      "/api/v1/webhooks/",
      "/api/v1/events",
      "/api/v1/vorn-chain/summary",
      "/api/v1/vorn-chain/block",
      "/api/v1/vorn-chain/nodes",
      "/api/v1/vorn-chain/miner-heartbeat",
      "/api/v1/vorn-chain/miner-download",
      "/api/v1/vorn-chain/miner-downloads",
      "/downloads/tarvel/surface-node-miner/windows-amd64/tarvel_surface_node_miner_windows_amd64_latest.zip",
      "/downloads/tarvel/surface-node-miner/windows-amd64/tarvel_surface_node_miner_windows_amd64_cr5t15_full_clean_reset.zip",
      "/downloads/tarvel/surface-node-miner/windows-amd64/tarvel_surface_node_miner_windows_amd64_cr5t13_download_hub.zip",
      "/downloads/tarvel/surface-node-miner/windows-amd64/tarvel_surface_node_miner_windows_amd64_cr5t12_windows_compat.zip",
      "/downloads/tarvel/surface-node-miner/windows-amd64/tarvel_surface_node_miner_windows_amd64_cr5t5_compilefix11.zip",
      "/downloads/tarvel/surface-node-miner/windows-amd64/tarvel_surface_node_miner_windows_amd64_cr5t5_compilefix10.zip",
      "/downloads/tarvel/surface-node-miner/linux-amd64/tarvel_surface_node_miner_linux_amd64_latest.tar.gz",
      "/downloads/tarvel/surface-node-miner/linux-amd64/tarvel_surface_node_miner_linux_amd64_cr5t15_full_clean_reset.tar.gz",
      "/downloads/tarvel/surface-node-miner/linux-amd64/tarvel_surface_node_miner_linux_amd64_cr5t13_download_hub.tar.gz",
      "/downloads/tarvel/surface-node-miner/macos-arm64/tarvel_surface_node_miner_macos_arm64_latest.tar.gz",
      "/downloads/tarvel/surface-node-miner/macos-arm64/tarvel_surface_node_miner_macos_arm64_cr5t13_download_hub.tar.gz",
      "/downloads/tarvel/surface-node-miner/macos-amd64/tarvel_surface_node_miner_macos_amd64_latest.tar.gz",
      "/downloads/tarvel/surface-node-miner/macos-amd64/tarvel_surface_node_miner_macos_amd64_cr5t13_download_hub.tar.gz",
      "/vorn",
      "/cube",
      "/",
};

// Checks each pattern twice: first against a multiplexer built here, which names the pattern that
// matched, then over HTTP, which shows what the handler behind it answers. The first check would
// miss a pattern bound to a handler that just says "not found"; the second would not tell which
// pattern was used.
TEST_F(ChainTest, EveryPatternHasARouteOfItsOwn) {
  // Separate from the multiplexer inside the running server, but built by the same function on the
  // same service.
  const common::http::Mux routes = service_routes(*service_);
  // Guards the list itself: a line dropped from it would otherwise just mean one route fewer is
  // tested. The number has to change together with the list.
  ASSERT_EQ(kPatterns.size(), 109U);
  for (const std::string& pattern : kPatterns) {
    const std::string* matched = routes.match(pattern);
    // Ends the test on a null result, since the next line dereferences the pointer.
    ASSERT_NE(matched, nullptr) << pattern;
    // Equality is the real check. Because "/" matches everything, a missing row still gives a
    // match, only a shorter one: without its own row "/api/v1/events" would match "/", and
    // "/api/v1/security/sessions/revoke-others" would match "/api/v1/security/sessions/".
    EXPECT_EQ(*matched, pattern);
    // Without credentials every route answers its guard, its method refusal or its own answer, never
    // the catch-all's 404 nor "not implemented". The payment intents' detail route refuses its bare
    // path with the same 404 before any guard, so a record below it is asked for instead.
    const RawAnswer answer = get(pattern == "/api/v1/payment-intents/" ? pattern + "pi_1" : pattern);
    // Zero is not an HTTP status, so this asks for a real answer before the two checks below can
    // mean anything.
    EXPECT_NE(answer.status, 0U) << pattern;
    EXPECT_NE(answer.status, 501U) << pattern;
    // Both status and body have to be those of the catch-all for this to fail, so a handler may
    // still answer 404 with a message of its own. The "/" pattern passes because the root is
    // redirected.
    EXPECT_FALSE(is_catch_all(answer)) << pattern << " answered " << answer.status << " " << answer.body;
  }
}

// The two kinds of 404 come from different handlers: "/tarveladmin/x" from the dashboard's subpath
// handler, the other two from the root handler. The rows with PUT and DELETE show that the old
// dashboard paths redirect whatever the method.
TEST_F(ChainTest, RedirectsAndTheCatchAll) {
  // The location is left empty in the 404 rows and is not compared there.
  const struct {
    std::string method;
    std::string path;
    unsigned status;
    std::string location;
  } cases[] = {
      {"GET", "/", 303, "/wallet"},
      {"GET", "/tarveladmin/", 303, "/tarveladmin"},
      {"GET", "/tarveladmin/x", 404, ""},
      {"PUT", "/dashboard/x", 303, "/wallet"},
      {"DELETE", "/dashboard", 303, "/wallet"},
      {"GET", "/api/v1/nothing", 404, ""},
      {"POST", "/nothing/at/all", 404, ""},
  };
  for (const auto& c : cases) {
    const RawAnswer answer = request({.method = c.method, .path = c.path});
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    if (c.status == 303) {
      // A missing header becomes an empty string, so it shows up as an ordinary mismatch with the
      // expected location.
      EXPECT_EQ(answer.headers.get("Location").value_or(""), c.location) << c.path;
    } else {
      EXPECT_EQ(answer.body, error_body("not found")) << c.path;
      EXPECT_EQ(answer.headers.get("Content-Type").value_or(""), "application/json");
    }
  }
}

// Covers both what a preflight is answered and that it uses up the rate limit like any other
// request.
TEST_F(ChainTest, PreflightAnswersEveryPathAndIsCounted) {
  // One probe, one API route, one path without a route and one dashboard page. The 204 for
  // "/no/route" shows that the chain answers before the multiplexer is asked. The login path must
  // stay in this list exactly once, because the count at the end of the test includes it.
  for (const std::string path : {"/healthz", "/api/v1/wallets", "/no/route", "/tarveladmin/login"}) {
    const RawAnswer answer = request({.method = "OPTIONS", .path = path, .headers = {{"Origin", "https://any.example"}}});
    EXPECT_EQ(answer.status, 204U) << path;
    EXPECT_EQ(answer.body, "");
    // The origin is echoed as sent, not answered with a wildcard, although it is on no list this
    // test sets up.
    EXPECT_EQ(answer.headers.get("Access-Control-Allow-Origin").value_or(""), "https://any.example");
    // The answer differs by Origin, so a cache has to keep the variants apart.
    EXPECT_EQ(answer.headers.get("Vary").value_or(""), "Origin");
    EXPECT_EQ(answer.headers.get("Access-Control-Allow-Headers").value_or(""), "Content-Type, Authorization, X-API-Key");
    EXPECT_EQ(answer.headers.get("Access-Control-Allow-Methods").value_or(""), "GET,POST,PUT,DELETE,OPTIONS");
  }
  // Without an Origin nothing is echoed.
  EXPECT_FALSE(request({.method = "OPTIONS", .path = "/healthz"}).headers.get("Access-Control-Allow-Origin"));
  // The sign-in page allows 10 a minute: one preflight above and nine here, then the limit.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(request({.method = "OPTIONS", .path = "/tarveladmin/login"}).status, 204U);
  // The eleventh preflight to this path: one from the first loop and nine from the second were
  // answered 204. That it gets 429 and not 204 shows the limit is applied before the preflight is
  // answered.
  EXPECT_EQ(request({.method = "OPTIONS", .path = "/tarveladmin/login"}).status, 429U);
}

// Each row uses up one limit exactly and then asks once more. What the handlers answer is of no
// interest here, so the requests carry no credentials and any status but 429 counts as let
// through.
TEST_F(ChainTest, RateLimitsByPathMethodAndClient) {
  // The last two rows share a path and differ in method. The POST row runs first and spends its
  // 60, yet the GET row still gets its full 120, which holds only if the method is part of the
  // bucket as well as of the choice of limit.
  const struct {
    std::string method;
    std::string path;
    int limit;
  } cases[] = {
      {"POST", "/tarveladmin/login", 10},
      {"GET", "/api/v1/auth/password-reset/confirm", 10},
      {"POST", "/api/v1/auth/email/verify/request", 10},
      {"POST", "/api/v1/transfers", 20},
      {"POST", "/api/v1/payment-intents/pi_1/refresh", 60},
      {"GET", "/api/v1/payment-intents/pi_1/refresh", 120},
  };
  for (const auto& c : cases) {
    // For a limit of 10, i runs from 0 to 9, so ten requests have to pass and the eleventh, sent
    // after the loop, is the first refused. An earlier refusal ends the test, since the remaining
    // counts would then be off.
    for (int i = 0; i < c.limit; ++i) {
      ASSERT_NE(request({.method = c.method, .path = c.path}).status, 429U) << c.method << " " << c.path << " #" << i;
    }
    const RawAnswer refused = request({.method = c.method, .path = c.path});
    EXPECT_EQ(refused.status, 429U) << c.method << " " << c.path;
    // Compared as exact text, with its indentation and closing newline, because this body has a
    // second field that the usual error body lacks.
    EXPECT_EQ(refused.body, "{\n  \"error\": \"rate_limited\",\n  \"retry_after_sec\": 60\n}\n");
  }
  // Another path of the same client has a bucket of its own.
  EXPECT_NE(request({.method = "POST", .path = "/tarveladmin/logout"}).status, 429U);
  // The bucket goes by the full path, not by the matching pattern: pi_1 is exhausted by the loop
  // above, while pi_2, served by the same "/api/v1/payment-intents/" route, still has its
  // requests.
  EXPECT_NE(request({.method = "POST", .path = "/api/v1/payment-intents/pi_2/refresh"}).status, 429U);
}

// The steps build on one another: the first client's bucket is filled once and stays full while
// the other forms of the header are tried against it.
TEST_F(ChainTest, ClientsBehindTheProxyHaveTheirOwnBuckets) {
  // Returns just the status, the only part of the answer these checks need.
  const auto login = [&](std::string forwarded) {
    return request({.method = "POST", .path = "/tarveladmin/login", .headers = {{"X-Forwarded-For", forwarded}}}).status;
  };
  // Uses up the ten sign-in requests of one forwarded client, so the next one with the same
  // right-most entry is refused.
  for (int i = 0; i < 10; ++i) ASSERT_NE(login("203.0.113.7"), 429U);
  EXPECT_EQ(login("203.0.113.7"), 429U);
  // A forged left-most entry does not make a new client; another right-most one does.
  EXPECT_EQ(login("198.51.100.1, 203.0.113.7"), 429U);
  EXPECT_NE(login("203.0.113.8"), 429U);
  // The proxy's own requests are a client of their own.
  EXPECT_NE(request({.method = "POST", .path = "/tarveladmin/login"}).status, 429U);
}

TEST_F(ChainTest, HostAndOriginGate) {
  // The lists come from the configuration, so this test starts the fixture with its own; tests
  // that do not call start run with the fixture's default.
  start({.allowed_origins = "https://shop.example", .allowed_hosts = "shop.example"});
  // An empty origin means that no Origin header is sent at all, which is a different case from
  // sending an empty one.
  const auto with = [&](std::string path, std::string host, std::string origin = "") {
    std::vector<std::pair<std::string, std::string>> headers{{"Host", host}};
    if (!origin.empty()) headers.emplace_back("Origin", origin);
    return get(std::move(path), std::move(headers));
  };
  // Even a probe is refused when the host is not listed and the path is not a public page.
  const RawAnswer refused = with("/healthz", "evil.example");
  EXPECT_EQ(refused.status, 403U);
  EXPECT_EQ(refused.body, error_body("origin or host not allowed"));
  // A public page read skips the lists; a listed host passes with its port, without an Origin.
  EXPECT_NE(with("/vorn", "evil.example").status, 403U);
  // The entry "shop.example" has no port, so the host is compared without the one the client sent.
  EXPECT_NE(with("/healthz", "shop.example:8090").status, 403U);
  // Both have to pass: a listed host does not make up for an Origin that is not listed.
  EXPECT_EQ(with("/healthz", "shop.example", "https://evil.example").status, 403U);
  // An Origin that passed is echoed on the handler's answer.
  const RawAnswer passed = with("/api/v1/nothing", "shop.example", "https://SHOP.example");
  // The 404 is the good outcome here. It comes from the catch-all behind the gate, so the request
  // got through; a refusal would have been 403.
  EXPECT_EQ(passed.status, 404U);
  // The comparison ignores case, since the list holds the lower-case form, but the echo keeps the
  // client's spelling, which a browser compares with its own origin.
  EXPECT_EQ(passed.headers.get("Access-Control-Allow-Origin").value_or(""), "https://SHOP.example");
  EXPECT_EQ(passed.headers.get("Vary").value_or(""), "Origin");
}

// Runs against the real routes, where a handler that was reached by mistake could change the
// store.
TEST_F(ChainTest, ABodyDeclaredAboveOneMebibyteReachesNoHandler) {
  // Reads the table directly, not through the API, so the check does not depend on the code under
  // test.
  const auto raw_count = [&] { return raw().execAndGet("SELECT COUNT(1) FROM wallets").getInt(); };
  for (const std::string path : {"/api/v1/wallets", "/api/v1/payment-intents", "/tarveladmin/login"}) {
    // Only the length is claimed and no body is given, so the refusal has to come from the header
    // alone.
    const RawAnswer answer = request({.method = "POST", .path = path, .declared_length = kMaxRequestBody + 1});
    EXPECT_EQ(answer.status, 413U) << path;
    EXPECT_EQ(answer.body, error_body("request body too large")) << path;
  }
  // Shows that the POST to the wallets path created nothing. It relies on the fixture starting
  // without wallets.
  EXPECT_EQ(raw_count(), 0);
  // The client-transfer submit path has a limit of its own.
  EXPECT_NE(request({.method = "POST", .path = std::string(kClientTransferSubmitPath),
                     .declared_length = kMaxRequestBody + 1})
                .status,
            413U);
}

// The chain's body limit in front of a handler that reads whatever it is sent.
class BodyLimit : public ChainTest {
 protected:
  // Replaces the real route table with three small readers behind the same request chain, so a
  // refusal can be traced to the chain and not to a handler's own checks.
  void start(Config config) override {
    // The old server goes first, because its handlers hold a reference to the service that is
    // about to be set up anew.
    server_.reset();
    // Naming the base class skips ChainTest's own start, so the server built below is the one the
    // requests reach.
    ServiceTest::start(std::move(config));
    common::http::Mux routes;
    // Makes a handler for each of the two ways to read a body; prefix picks which one.
    const auto reader = [this](bool prefix) {
      return [this, prefix](common::http::Exchange& exchange) {
        // Both readers accept up to 1 << 30 bytes, 1,073,741,824, far more than these requests
        // send, so the handler's own limit never causes the refusal.
        auto body = prefix ? exchange.read_body_prefix(std::size_t{1} << 30) : exchange.read_body(std::size_t{1} << 30);
        // A read can fail midway when a chunked body runs past the chain's limit. The test expects
        // 413 there, so the chain's answer has to prevail over the 400 offered here.
        if (!body) {
          (void)exchange.respond({.status = 400, .body = body.error().message()});
          return;
        }
        // Set only after a complete read, and before the answer goes out, so the test sees it once
        // it has the answer.
        acted_ = true;
        (void)exchange.respond({.status = 200, .body = std::to_string(body->size())});
      };
    };
    routes.handle("/whole", reader(false));
    routes.handle("/prefix", reader(true));
    // The same reader as "/prefix" under the path that the chain exempts, so a different result
    // can only come from the path.
    routes.handle(std::string(kClientTransferSubmitPath), reader(true));
    auto server = common::http::Server::start({}, request_chain(*service_, std::move(routes)));
    // Ends start early if the server did not come up, before the result is dereferenced.
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
  }
  // Atomic because the handler sets it while serving and the test's own thread clears and reads
  // it.
  std::atomic<bool> acted_ = false;
};

// Pairs each size at the limit with one a byte above it, for both ways of reading. At the limit
// the body must arrive whole; one byte more must give 413 before the handler acts.
TEST_F(BodyLimit, ABodyAboveOneMebibyteIsRefusedBeforeTheHandlerActs) {
  // How the size reaches the server: length sends the body with its size known up front, chunked
  // sends it without a total so the excess shows only while reading, and declared_only announces a
  // size and sends no body.
  enum class Framing { length, chunked, declared_only };
  const struct {
    std::string path;
    std::size_t size;
    Framing framing;
    unsigned status;
  } cases[] = {
      {"/whole", kMaxRequestBody, Framing::length, 200},
      {"/whole", kMaxRequestBody, Framing::chunked, 200},
      {"/whole", kMaxRequestBody + 1, Framing::declared_only, 413},
      {"/whole", kMaxRequestBody + 1, Framing::chunked, 413},
      {"/prefix", kMaxRequestBody, Framing::chunked, 200},
      {"/prefix", kMaxRequestBody + 1, Framing::declared_only, 413},
      {"/prefix", kMaxRequestBody + 1, Framing::chunked, 413},
      // The submit path reads up to its own limit and answers its own oversize.
      {std::string(kClientTransferSubmitPath), kMaxRequestBody + 1, Framing::length, 200},
  };
  for (const auto& c : cases) {
    // Cleared for each row, since a 200 row leaves it true and would make the next 413 row fail.
    acted_ = false;
    RawRequest sent{.method = "POST", .path = c.path};
    if (c.framing == Framing::declared_only) {
      sent.declared_length = c.size;
    } else {
      sent.body = std::string(c.size, 'x');
      sent.chunked = c.framing == Framing::chunked;
    }
    const RawAnswer answer = request(sent);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << c.size << " framing " << static_cast<int>(c.framing);
    if (c.status == 413) {
      EXPECT_EQ(answer.body, error_body("request body too large"));
      // A reader of prefixes could otherwise take the first part of an oversized body for the
      // whole and act on it.
      EXPECT_FALSE(acted_);
    } else {
      // The handler answers with the number of bytes it read, so this also shows that nothing was
      // cut off.
      EXPECT_EQ(answer.body, std::to_string(c.size));
    }
  }
}

}  // namespace
}  // namespace tarvel::merchant
