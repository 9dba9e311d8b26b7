// The companion served in-process on 127.0.0.1 with a free port: the CORS layer and the request
// gates, the route table's method rules, the request readers over real bodies, and the answers.
#include "tarvel/companion/server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "common/http_client.h"
#include "common/json_view.h"
#include "common/patience_test_support.h"
#include "tarvel/companion/companion_test_support.h"
#include "tarvel/companion/json_exchange.h"
#include "tarvel/companion/status_report.h"
#include "tarvel/protocol/params/env_guard.h"

namespace tarvel::companion {
namespace {

using testing::raw_request;
using testing::start_companion;

// A 24-word phrase whose last word makes the checksum hold; a case below swaps that word for
// another "ban" to get the checksum error.
constexpr std::string_view kWords =
    "ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban ban boik";

// The message goes in without JSON escaping, so this suits only messages free of quotes and
// backslashes. The closing newline is part of the expected body.
std::string error_body(std::string_view message) { return "{\"error\":\"" + std::string(message) + "\"}\n"; }

// A status of 0 means that no answer came back, which no expected status equals.
struct Posted {
  unsigned status = 0;
  std::string body;
};

// A POST through the project's HTTP client, declared as JSON unless told otherwise.
Posted post(const Companion& companion, std::string_view path, std::string_view body,
            std::string_view content_type = "application/json") {
  common::http::Client client({.timeout = common::testing::kPatience});
  common::http::ClientRequest request{.method = common::http::Method::post};
  const std::string url = "http://127.0.0.1:" + std::to_string(companion.port()) + std::string(path);
  request.url = url;
  request.body = body;
  // An empty content type leaves the header out altogether instead of sending it blank.
  if (!content_type.empty()) request.headers.set("Content-Type", content_type);
  auto answer = client.send(request);
  EXPECT_TRUE(answer) << answer.error().message();
  // A failed send is recorded as a test failure but does not stop the test; the caller then
  // compares against status 0 and an empty body.
  return answer ? Posted{answer->status, answer->body} : Posted{};
}

// Gets the expected address straight from the wallet library, not through the service, so the
// route is compared with an independent call. The parameters come from an empty environment, which
// keeps the test machine's variables out of the expected value. On failure it records the error
// and returns an empty string.
std::string derived_address() {
  const auto chain_params = params::active(params::empty_env());
  auto config = wallet::ring_wallet_config_from_mnemonic(&*chain_params, kWords);
  EXPECT_TRUE(config) << config.error().message();
  return config ? config->address : "";
}

TEST(CompanionServer, PreflightsAreAnsweredOnEveryPathAndEchoOnlyAdmittedOrigins) {
  auto companion = start_companion({.listen = "127.0.0.1:0", .dashboard_origin = "https://wallet.example"});
  ASSERT_TRUE(companion);
  // Loopback pages are admitted over plain http with or without a port, and the configured
  // dashboard by its exact origin. The refused rows are near misses: a name that merely begins
  // with "localhost", https on a loopback address, a port that is not a number, one of six digits,
  // and the literal "null" origin.
  const struct {
    std::string_view origin;  // "" sends no Origin header
    bool echoed;
  } cases[] = {
      {"http://localhost:5173", true},   {"http://127.0.0.1", true},       {"https://wallet.example", true},
      {"http://localhost.example", false}, {"https://127.0.0.1", false},   {"http://localhost:8a", false},
      {"http://localhost:123456", false},  {"null", false},                {"", false},
  };
  for (const auto& c : cases) {
    const std::string headers = c.origin.empty() ? "Host: 127.0.0.1\r\n"
                                                 : "Host: 127.0.0.1\r\nOrigin: " + std::string(c.origin) + "\r\n";
    // No route has this path, so a 204 shows that preflights are answered before the route table
    // is consulted.
    const auto answer = raw_request(*companion, "OPTIONS", "/nowhere", headers);
    EXPECT_EQ(answer.status, 204u) << c.origin;
    EXPECT_EQ(answer.body, "") << c.origin;
    // A refused or missing origin still gets the 204 and the general headers below; what it lacks
    // is the echoed origin, without which a browser keeps the answer from the page. Vary goes with
    // the echo, since the answer then depends on the Origin header.
    EXPECT_EQ(answer.field("Access-Control-Allow-Origin"), c.echoed ? c.origin : "") << c.origin;
    EXPECT_EQ(answer.field("Vary"), c.echoed ? "Origin" : "") << c.origin;
    EXPECT_EQ(answer.field("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(answer.field("Access-Control-Allow-Headers"), "Content-Type");
    EXPECT_EQ(answer.field("Access-Control-Allow-Private-Network"), "true");
    // The raw head is searched so that this header fails the test whatever its value.
    EXPECT_EQ(answer.head.find("Access-Control-Allow-Credentials"), std::string::npos);
  }
}

// Every refusal with its status and error object. Pages of other origins can send simple requests
// and a rebound DNS name reaches 127.0.0.1 as its own origin: both are refused before any route
// runs, and a POST not declared as JSON is never read. Wrong methods are refused by the vault
// routes themselves (405) and by the request readers of the stateless ones (400).
TEST(CompanionServer, RefusalsAreAnsweredWithTheirStatusAndErrorObject) {
  auto companion = start_companion();
  ASSERT_TRUE(companion);
  // Passes the host and content-type gates, so the rows that use it are refused by the routes and
  // not by the gates.
  constexpr std::string_view kJson = "Host: 127.0.0.1\r\nContent-Type: application/json\r\n";
  // Some rows break two rules at once and so fix the order of checks: the first has both a foreign
  // origin and a text/plain body and must get the 403, not the 415. An allowed origin does not
  // make up for a foreign host, and an absent Host header is refused like a wrong one.
  // "application/jsonx" rules out a prefix match, and lower-case "post" shows that method names
  // are compared with case.
  const struct {
    std::string_view method;
    std::string_view path;
    std::string_view headers;
    unsigned status;
    std::string_view error;
  } cases[] = {
      {"POST", "/v1/vault/import-mnemonic", "Host: 127.0.0.1:28777\r\nOrigin: https://evil.example\r\nContent-Type: text/plain\r\n",
       403, "origin not allowed"},
      {"GET", "/health", "Host: 127.0.0.1\r\nOrigin: null\r\n", 403, "origin not allowed"},
      {"GET", "/health", "Host: evil.example\r\n", 403, "host not allowed"},
      {"GET", "/health", "Host: evil.example:28777\r\nOrigin: http://localhost:5173\r\n", 403, "host not allowed"},
      {"GET", "/health", "", 403, "host not allowed"},
      {"POST", "/v1/vault/import-mnemonic", "Host: 127.0.0.1\r\nContent-Type: text/plain\r\n", 415,
       "content type must be application/json"},
      {"POST", "/derive-address", "Host: localhost\r\n", 415, "content type must be application/json"},
      {"POST", "/build-transfer", "Host: localhost\r\nContent-Type: application/jsonx\r\n", 415,
       "content type must be application/json"},
      {"GET", "/derive-address", kJson, 400, "POST required"},
      {"post", "/derive-address", kJson, 400, "POST required"},
      {"PUT", "/scan-outputs", kJson, 400, "POST required"},
      {"GET", "/build-transfer", kJson, 400, "POST required"},
      {"GET", "/v1/vault/login", kJson, 405, "method not allowed"},
      {"post", "/v1/vault/login", kJson, 405, "method not allowed"},
      {"POST", "/v1/wallet/address", kJson, 405, "method not allowed"},
      {"DELETE", "/v1/vault/2fa/enroll", kJson, 405, "method not allowed"},
      {"GET", "/v1/wallet/receive-qr", kJson, 405, "POST required"},
  };
  // Every row sends the same small JSON body, so the differences in the answers come from the
  // method, path and headers alone.
  for (const auto& c : cases) {
    const auto answer = raw_request(*companion, c.method, c.path, c.headers, "{}");
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << " " << c.headers;
    EXPECT_EQ(answer.body, error_body(c.error)) << c.method << " " << c.path << " " << c.headers;
    EXPECT_EQ(answer.field("Content-Type"), "application/json");
  }
  // The media type is compared without regard to case, surrounding spaces or parameters after the
  // semicolon. A 200 here also proves that the body was read and the address derived.
  for (const std::string_view type : {"application/json; charset=utf-8", "APPLICATION/JSON", " application/json ;x=y"}) {
    const auto answer = raw_request(*companion, "POST", "/derive-address",
                                    "Host: localhost:28777\r\nOrigin: http://localhost:5173\r\nContent-Type: " +
                                        std::string(type) + "\r\n",
                                    R"({"mnemonic":")" + std::string(kWords) + R"("})");
    EXPECT_EQ(answer.status, 200u) << type << answer.body;
    EXPECT_EQ(answer.field("Access-Control-Allow-Origin"), "http://localhost:5173");
  }
}

TEST(CompanionServer, PathsMatchExactlyWithoutTheirQuery) {
  auto companion = start_companion();
  ASSERT_TRUE(companion);
  // The query is cut off before the path is matched, so "/health?x=1" reaches the same route as
  // "/health".
  EXPECT_EQ(raw_request(*companion, "GET", "/health?x=1").status, 200u);
  // A trailing slash, an extra segment or a different capital each miss the table; no path is
  // cleaned up or redirected.
  for (const std::string_view target : {"/health/", "/health/x", "/Health", "/", "/v1/status/"}) {
    const auto answer = raw_request(*companion, "GET", target);
    EXPECT_EQ(answer.status, 404u) << target;
    EXPECT_EQ(answer.body, "404 page not found\n") << target;
    EXPECT_EQ(answer.field("Content-Type"), "text/plain; charset=utf-8") << target;
  }
  // The removed route answers 410 whatever the method, even one in lower case, so an old client
  // learns that the path is gone instead of getting a method error.
  for (const std::string_view method : {"GET", "POST", "PUT", "post"}) {
    const auto answer = raw_request(*companion, method, "/v19-import-archive-balance");
    EXPECT_EQ(answer.status, 410u) << method;
    // The keys stand in alphabetical order although the route lists "ok" first: the encoder sorts
    // them, so reordering the list in the route does not change these bytes.
    EXPECT_EQ(answer.body,
              R"({"clean_latest_canonical_only_marker":"TARVEL_CLEAN_LATEST_CANONICAL_ONLY_CR5=1",)"
              R"("error":"CR5 clean canonical-only companion removed /v19-import-archive-balance; full-clean )"
              R"(deployment uses only fresh latest-canonical V19 outputs",)"
              R"("legacy_noncanonical_path_removed_marker":"TARVEL_LEGACY_NONCANONICAL_PATH_REMOVED_CR5=1",)"
              R"("marker":"TARVEL_PRE_V19_IMPORT_REMOVED_CR5=1","ok":false,)"
              R"("v19_single_transfer_path_marker":"TARVEL_V19_SINGLE_TRANSFER_PATH_CR5=1"})"
              "\n");
  }
  // The script is served to a POST as well; this route does not insist on GET.
  const auto script = raw_request(*companion, "POST", "/tarvel-client-scanner.js");
  EXPECT_EQ(script.status, 200u);
  EXPECT_EQ(script.field("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_NE(script.body.find("tarvel-client-scanner-loaded"), std::string::npos);
  const auto page = raw_request(*companion, "GET", "/v1/ui/vault/import");
  EXPECT_EQ(page.field("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Tarvel Local Vault Import</title>"), std::string::npos);
}

// Bodies are read as a stream decoder reads its first value, through the 32 MiB cap.
TEST(CompanionServer, RequestBodiesAreReadAsTheirFirstJsonValueThroughTheCap) {
  auto companion = start_companion();
  ASSERT_TRUE(companion);
  const std::string words = std::string(kWords);
  // The same phrase in another spelling: each letter is raised and each single space becomes a
  // space, a tab, an ideographic space and a space. It must derive the same address, which shows
  // that case and white space are normalised before the checksum is tested.
  std::string shouted;
  // Capitals, and runs of white space (a tab and an ideographic space as JSON escapes).
  for (const char c : words) shouted += c == ' ' ? std::string(" \\t\\u3000 ") : std::string(1, char(std::toupper(c)));
  const std::string address = "{\"address\":\"" + derived_address() + "\",\"address_class\":\"murok-v3-mlkem\","
                              "\"local_companion\":true,\"server_secret_storage\":\"none\"}\n";
  // An empty or blank body gives "EOF", while one that stops inside a value gives "unexpected
  // EOF". The vout 4294967296 is 2^32, one more than a uint32 holds. The offset 13 counts from
  // zero: the brace is 0, the quoted key 1 to 10, the colon 11, the space 12 and the "b" 13. Keys
  // match in any case, the later of two duplicates wins, unknown fields are skipped, and text
  // after the first value is ignored, so "{}junk" fails only for its missing words.
  const struct {
    std::string_view path;
    std::string body;
    unsigned status;
    std::string answer;
  } cases[] = {
      {"/scan-outputs", "", 400, error_body("EOF")},
      {"/scan-outputs", " \n", 400, error_body("EOF")},
      {"/scan-outputs", R"({"mnemonic":"ban ban)", 400, error_body("unexpected EOF")},
      {"/scan-outputs", R"({"total_outs":1.5})", 400,
       error_body("json: cannot unmarshal number into Go value of type uint64")},
      {"/scan-outputs", R"({"outputs":[{"vout":4294967296}]})", 400,
       error_body("json: cannot unmarshal number into Go value of type uint32")},
      {"/scan-outputs", R"({"mnemonic":7})", 400,
       error_body("json: cannot unmarshal number into Go value of type string")},
      {"/scan-outputs", R"({"mnemonic": ban})", 400,
       error_body("invalid character at offset 13 looking for beginning of value")},
      {"/scan-outputs", "[]", 400, error_body("json: cannot unmarshal array into Go value of type clientScanRequest")},
      {"/scan-outputs", "{}junk", 400, error_body("wallet mnemonic requires 24 words")},
      {"/derive-address", R"({"MNEMONIC":")" + words + R"("})", 200, address},
      {"/derive-address", R"({"mnemonic":"x","Mnemonic":")" + shouted + R"(","unknown":[1,{}]})", 200, address},
      {"/derive-address", R"({"mnemonic":")" + words + R"("} and then anything)", 200, address},
      {"/derive-address", R"({"network":"testnet","mnemonic":"ban ban ban"})", 400,
       error_body("wallet mnemonic requires 24 words")},
      {"/derive-address", R"({"mnemonic":")" + words.substr(0, words.size() - 4) + R"(ban"})", 400,
       error_body("wallet mnemonic checksum mismatch")},
  };
  for (const auto& c : cases) {
    const Posted answer = post(*companion, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(answer.body, c.answer) << c.path << " " << c.body;
  }

  // One byte past the cap cuts a JSON object inside its last string; the cap itself does not.
  const std::string opening = R"({"network":")";
  // The opening is 12 bytes and the ending 2, so the filler of cap minus 14 makes the body exactly
  // as long as the cap.
  std::string at_cap = opening + std::string(kRequestBodyCap - opening.size() - 2, 'a') + "\"}";
  // This error comes from the quote itself, which proves that the whole object was parsed.
  EXPECT_EQ(post(*companion, "/quote-transfer", at_cap).body, error_body("wallet mnemonic requires 24 words"));
  // With one more filler byte the closing brace is what falls past the cap, so the reader sees an
  // object that never ends.
  at_cap.insert(opening.size(), "a");
  EXPECT_EQ(post(*companion, "/quote-transfer", at_cap).body, error_body("unexpected EOF"));
  // A body far over the cap gets the same parse error: the excess is cut off, with no separate
  // "too large" answer.
  const std::string forty_mib = opening + std::string(40 * 1024 * 1024, 'a') + "\"}";
  EXPECT_EQ(post(*companion, "/quote-transfer", forty_mib).body, error_body("unexpected EOF"));
}

TEST(CompanionServer, TheStatusReportAnswersEveryMethodOnBothRoutes) {
  auto companion = start_companion({.listen = "127.0.0.1:0", .network = "testnet"});
  ASSERT_TRUE(companion);
  const auto first = raw_request(*companion, "GET", "/health");
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.field("Content-Type"), "application/json");
  // The service runs inside the test process, so the report built here carries the same process id
  // and must match byte for byte.
  EXPECT_EQ(first.body, client_json(200, status_report("testnet", ::getpid())).body);
  for (const std::string_view path : {"/health", "/v1/status"}) {
    for (const std::string_view method : {"GET", "POST", "PUT"}) {
      const auto answer = raw_request(*companion, method, path);
      EXPECT_EQ(answer.status, 200u) << method << " " << path;
      EXPECT_EQ(answer.body, first.body) << method << " " << path;
    }
    // HEAD sends no body but must announce the length that a GET would have had.
    const auto head = raw_request(*companion, "HEAD", path);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.field("Content-Length"), std::to_string(first.body.size()));
  }
}

TEST(CompanionServer, RefusesToListenBeyondThisMachineOrWithAPlainDashboardOrigin) {
  const struct {
    CompanionOptions options;
    std::string_view error;
  } cases[] = {
      {{.listen = "0.0.0.0:0"},
       "refusing non-loopback listen address 0.0.0.0:0: the companion serves wallet secrets to this machine only"},
      {{.listen = ":28777"},
       "refusing non-loopback listen address :28777: the companion serves wallet secrets to this machine only"},
      {{.listen = "127.0.0.1"}, "address 127.0.0.1: missing port in address"},
      {{.listen = "127.0.0.1:0", .dashboard_origin = "http://wallet.example"},
       "dashboard origin must be an https origin such as https://dashboard.example, got \"http://wallet.example\""},
  };
  for (const auto& c : cases) {
    // The options are taken by value, so the table row stays intact for the messages below.
    auto companion = Companion::start(c.options);
    ASSERT_FALSE(companion) << c.options.listen;
    EXPECT_EQ(companion.error().message(), c.error);
  }
  // A host name is accepted too, and the address reported afterwards is the numeric one with the
  // port actually bound in place of 0.
  auto named = start_companion({.listen = "localhost:0"});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->address(), "127.0.0.1:" + std::to_string(named->port()));
}

}  // namespace
}  // namespace tarvel::companion
