/*
 * Checks token reading, scope choice and path splitting as plain functions, then the guards
 * themselves over a loopback HTTP server. The fixture's handler picks a guard by path and echoes
 * what it decided, so a test reads the caller's identity from the answer's body. Tests put
 * merchants, keys, policies and sessions straight into the service and then send requests. The
 * handler reads service_ whenever a request arrives, so the server has to stop before the service
 * is replaced.
 */
#include "tarvel/merchant/http/guards.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/patience_test_support.h"
#include "tarvel/merchant/accounts/cookies.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/routes/service_test_support.h"
#include "tarvel/merchant/store/api_keys.h"

namespace tarvel::merchant {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Calls subtle_token on requests built in memory, so blanks in header values reach it exactly as
// written.
TEST(SubtleToken, KeyHeaderWinsThenABearerOfAnyCase) {
  // Each row pairs the headers with the bare token expected. A scheme word without a token,
  // another scheme and "Bearerx" without a blank all give the empty string, which the guards take
  // as no token.
  const std::pair<Headers, std::string> cases[] = {
      {{}, ""},
      {{{"Authorization", "BEARER  k "}}, "k"},
      {{{"Authorization", "bearer x"}}, "x"},
      {{{"Authorization", "Bearer"}}, ""},
      {{{"Authorization", " Bearer   "}}, ""},
      {{{"Authorization", "Basic a2V5"}}, ""},
      {{{"Authorization", "Bearerx"}}, ""},
      {{{"X-API-Key", " key "}, {"Authorization", "Bearer other"}}, "key"},
      {{{"X-API-Key", "  "}, {"Authorization", "Bearer other"}}, "other"},
  };
  for (const auto& [headers, want] : cases) {
    common::http::Request request;
    for (const auto& [name, value] : headers) request.headers.add(name, value);
    // The last header's value names the failing row.
    EXPECT_EQ(subtle_token(request), want) << (headers.empty() ? "(none)" : headers.back().second);
  }
}

// Calls the rule function directly with decoded paths, so no key or policy is involved.
TEST(RequiredApiScope, FirstMatchingRuleWins) {
  struct Case {
    std::string method, path, scope;
  };
  // Many rows sit next to a neighbour that would change if the rules were reordered. POST on
  // "/cancel" needs "transfer.write" while POST on "/refresh" falls to "transfer.read", and
  // "/scanner-output" is caught before the general payment-intents rule.
  const Case cases[] = {
      {"POST", "/api/v1/transfers/quote", "transfer.quote"},
      {"GET", "/api/v1/transfers/quote", "transfer.read"},
      {"POST", "/api/v1/transfers", "transfer.write"},
      {"GET", "/api/v1/transfers", "transfer.read"},
      {"POST", "/api/v1/transfers/tr_1/cancel", "transfer.write"},
      {"POST", "/api/v1/transfers/tr_1/refresh", "transfer.read"},
      {"DELETE", "/api/v1/transfers/tr_1", "transfer.read"},
      {"POST", "/api/v1/wallets", "wallet.write"},
      {"DELETE", "/api/v1/wallets/wal_1", "wallet.write"},
      {"GET", "/api/v1/wallets/wal_1", "wallet.read"},
      {"POST", "/api/v1/wallets/wal_1/sync", "wallet.read"},
      {"POST", "/api/v1/address/validate", "wallet.read"},
      {"GET", "/api/v1/client-scan/outputs", "wallet.read"},
      {"GET", "/api/v1/client-transfer/submit", "transfer.write"},
      {"PUT", "/api/v1/client-transfer/intent", "transfer.write"},
      {"POST", "/api/v1/client-transfer/record", "transfer.write"},
      {"POST", "/api/v1/v19-migration/import-credit", "transfer.write"},
      {"POST", "/api/v1/webhooks", "webhook.write"},
      {"GET", "/api/v1/webhooks", "webhook.read"},
      {"POST", "/api/v1/webhooks/wh_1/resend", "webhook.write"},
      {"GET", "/api/v1/webhooks/wh_1", "wallet.read"},
      {"POST", "/api/v1/payment-intents/pi_1/scanner-output", "scanner.write"},
      {"POST", "/api/v1/payment-intents", "intent.write"},
      {"POST", "/api/v1/payment-intents/pi_1/refresh", "intent.write"},
      {"GET", "/api/v1/payment-intents", "wallet.read"},
      {"get", "/api/v1/transfers", "wallet.read"},  // methods are exact words
      {"GET", "/api/v1/events", "wallet.read"},
  };
  for (const Case& c : cases) EXPECT_EQ(required_api_scope(c.method, c.path), c.scope) << c.method << " " << c.path;
}

TEST(SplitTail, SegmentsAfterThePrefix) {
  using Segments = std::vector<std::string>;
  // The end slash is trimmed before splitting, so no empty segment follows "sync".
  EXPECT_EQ(split_tail("/api/v1/wallets/wal_1/sync/", "/api/v1/wallets/"), (Segments{"wal_1", "sync"}));
  EXPECT_EQ(split_tail("/api/v1/wallets/", "/api/v1/wallets/"), Segments{});
  // An inner empty segment is kept, which lets a handler tell "a//b" from "a/b".
  EXPECT_EQ(split_tail("/api/v1/wallets/a//b", "/api/v1/wallets/"), (Segments{"a", "", "b"}));
  // A prefix that does not match is not removed, so the whole path is split.
  EXPECT_EQ(split_tail("/other/x", "/api/v1/wallets/"), (Segments{"other", "x"}));
  EXPECT_EQ(split_tail("///", ""), Segments{});
}

// The guards over a real connection: GET /admin and GET /scanner answer 200 {"ok":true} once their
// guard passes; paths below /api/ answer the merchant and key that require_merchant gave.
class GuardsOverHttp : public testing::ServiceTest {
 protected:
  // Tests send requests without calling start themselves, so the base's set-up reaches this
  // override too. Calling it again replaces both the service and the server.
  void start(Config config) override {
    // The old server must go first, because its handler reads service_, which the base's start is
    // about to replace.
    server_.reset();
    ServiceTest::start(std::move(config));
    // The handler captures `this` and not the service, so it looks up service_ afresh for every
    // request.
    auto server = common::http::Server::start({}, [this](common::http::Exchange& exchange) {
      const std::string& path = exchange.request().path;
      if (path.starts_with("/api/")) {
        // When no caller comes back, require_merchant has already written the 401, and the handler
        // must not answer a second time.
        if (const auto caller = require_merchant(*service_, exchange)) {
          // std::map orders its entries by name, so "key" precedes "merchant" in the body, as the
          // expected texts have it. An empty key id stands for a session caller.
          write_json(exchange, 200, std::map<std::string, std::string>{
                                        {"merchant", caller->merchant.id}, {"key", caller->key ? caller->key->id : ""}});
        }
        return;
      }
      // Every path other than "/admin" and those below "/api/" goes to the scanner guard.
      const bool passed = path == "/admin" ? require_admin(*service_, exchange) : require_scanner(*service_, exchange);
      if (passed) write_json(exchange, 200, std::map<std::string, bool>{{"ok", true}});
    });
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
  }
  // Stops the server while the service its handler reads is still there.
  void TearDown() override { server_.reset(); }

  // Sends any method despite its name; GET is only the default.
  testing::Answer get(std::string_view path, const Headers& headers,
                      common::http::Method method = common::http::Method::get) {
    const std::string url = fmt::format("http://127.0.0.1:{}{}", server_->port(), path);
    common::http::ClientRequest request{.method = method, .url = url};
    for (const auto& [name, value] : headers) request.headers.add(name, value);
    auto answer = client_.send(request);
    // A transport error fails the test here and yields a default Answer, so the caller's checks
    // still have something to compare. The message is evaluated only on failure, when there is an
    // error to read.
    EXPECT_TRUE(answer.has_value()) << answer.error().message();
    return answer ? testing::Answer{answer->status, answer->body} : testing::Answer{};
  }
  // Views the text's characters as bytes, the form in which the configuration holds its tokens.
  static common::SecretBytes secret(std::string_view text) {
    return common::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  // The timeout turns an answer that never comes into a failed test instead of a hang.
  common::http::Client client_{{.timeout = common::testing::kPatience}};
  // Null before start has succeeded and after TearDown; get relies on it being set.
  std::unique_ptr<common::http::Server> server_;
};

// Runs first without configured tokens and then with both, as the guards tell these states apart
// by status: 403 when no token could succeed, 401 when this one did not.
TEST_F(GuardsOverHttp, AnswerEveryRowOfTheirTables) {
  struct Case {
    std::string path;
    Headers headers;
    unsigned status;
    std::string body;
  };
  // Bodies are compared whole, so the indentation and the final newline are part of what is
  // pinned.
  const std::string ok = "{\n  \"ok\": true\n}\n";
  // Some token is sent on purpose: without a configured secret even a presented one gets 403.
  const auto unconfigured = std::vector<Case>{
      {"/admin", {{"X-API-Key", "anything"}}, 403, "{\n  \"error\": \"admin token not configured\"\n}\n"},
      {"/scanner", {{"X-API-Key", "anything"}}, 403, "{\n  \"error\": \"scanner token not configured\"\n}\n"},
  };
  for (const Case& c : unconfigured) {
    const auto answer = get(c.path, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer.body, c.body) << c.path;
  }

  Config config;
  config.admin_token = secret("admin-secret");
  config.scanner_token = secret("scan-secret");
  // Replaces the service and the server, so the requests below go to a new port, which get reads
  // each time.
  start(std::move(config));
  const std::string unauthorized = "{\n  \"error\": \"unauthorized\"\n}\n";
  const std::string unauthorized_scanner = "{\n  \"error\": \"unauthorized scanner\"\n}\n";
  // "admin-secreT" has the right length and differs in its last byte, so it tests the comparison
  // itself; "admin-secret-longer" begins with the secret and tests the length. The row with two
  // headers shows that a wrong X-API-Key is final: the correct Bearer token beside it is not
  // tried.
  const auto configured = std::vector<Case>{
      {"/admin", {}, 401, unauthorized},
      {"/admin", {{"X-API-Key", "admin-secreT"}}, 401, unauthorized},
      {"/admin", {{"X-API-Key", "admin-secret-longer"}}, 401, unauthorized},
      {"/admin", {{"Authorization", "BEARER  admin-secret"}}, 200, ok},
      {"/admin", {{"X-API-Key", "scan-secret"}, {"Authorization", "Bearer admin-secret"}}, 401, unauthorized},
      {"/scanner", {}, 401, unauthorized_scanner},
      {"/scanner", {{"Authorization", "Bearer"}}, 401, unauthorized_scanner},
      {"/scanner", {{"X-API-Key", "scan-secret "}}, 200, ok},
  };
  for (const Case& c : configured) {
    const auto answer = get(c.path, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << (c.headers.empty() ? "" : c.headers[0].second);
    EXPECT_EQ(answer.body, c.body) << c.path;
  }
}

// Follows require_merchant through its outcomes: no key, an unknown key, a key without a policy, a
// missing scope, a granted scope and a session.
TEST_F(GuardsOverHttp, MerchantCallersComeBySessionOrByAKeyWhosePolicyGrantsTheScope) {
  const Merchant merchant = add_merchant();
  const std::string bare_key = new_api_key();
  const std::string read_key = new_api_key();
  // Both keys belong to the same merchant and are created alike, so only the policy added below
  // for "key_read" can make their answers differ.
  for (const auto& [id, text] : {std::pair{"key_bare", bare_key}, std::pair{"key_read", read_key}}) {
    // The stored prefix is the first 12 characters of the key's text.
    const APIKey key{.id = id, .merchant_id = merchant.id, .label = "default", .prefix = text.substr(0, 12),
                     .created_at = clock_.now(), .updated_at = clock_.now(), .plaintext = common::SecretString(text)};
    ASSERT_TRUE(create_api_key(service_->store(), key));
  }
  ASSERT_TRUE(upsert_api_key_policy(service_->store(), {.api_key_id = "key_read", .scopes_csv = "wallet.read"}));
  const std::string session = sign_in(add_user(merchant, "owner"));
  // The body expected from the handler for the merchant "mrc_shop"; an empty argument means that a
  // session was used. Doubled braces are fmt's way of writing a literal one.
  const auto json = [](std::string_view key) {
    return fmt::format("{{\n  \"key\": \"{}\",\n  \"merchant\": \"mrc_shop\"\n}}\n", key);
  };
  struct Case {
    std::string path;
    common::http::Method method;
    Headers headers;
    unsigned status;
    std::string body;
  };
  // No token and an unknown key get the same general text, while a known key learns what it lacks.
  // "key_read" passes GET on wallets but not POST on transfers, which needs "transfer.write". The
  // session passes that same POST, since scopes bind keys and not sessions.
  const Case cases[] = {
      {"/api/v1/wallets", common::http::Method::get, {}, 401, "{\n  \"error\": \"unauthorized\"\n}\n"},
      {"/api/v1/wallets", common::http::Method::get, {{"X-API-Key", "tvl_key_unknown"}}, 401,
       "{\n  \"error\": \"unauthorized\"\n}\n"},
      {"/api/v1/wallets", common::http::Method::get, {{"X-API-Key", bare_key}}, 401,
       "{\n  \"error\": \"api key policy missing\"\n}\n"},
      {"/api/v1/transfers", common::http::Method::post, {{"Authorization", "Bearer " + read_key}}, 401,
       "{\n  \"error\": \"api key missing required scope: transfer.write\"\n}\n"},
      {"/api/v1/wallets", common::http::Method::get, {{"Authorization", "Bearer " + read_key}}, 200, json("key_read")},
      {"/api/v1/transfers", common::http::Method::post, {{"Cookie", std::string(kSessionCookie) + "=" + session}}, 200, json("")},
  };
  for (const Case& c : cases) {
    const auto answer = get(c.path, c.headers, c.method);
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer.body, c.body) << c.path;
  }
}

// Gives a session of one merchant the workspace key of another and checks that the session's own
// merchant still answers.
TEST_F(GuardsOverHttp, ASessionCallerIsHeldToItsSessionsMerchantWhateverWorkspaceKeyItLoaded) {
  const Merchant own = add_merchant("mrc_own");
  const Merchant other = add_merchant("mrc_other");
  const std::string other_key = new_api_key();
  ASSERT_TRUE(create_api_key(service_->store(), {.id = "key_other", .merchant_id = other.id, .label = "default",
                                                 .prefix = other_key.substr(0, 12), .created_at = clock_.now(),
                                                 .updated_at = clock_.now(),
                                                 .plaintext = common::SecretString(other_key)}));
  // The policy rules out the simplest other reason for the key not being used, a missing policy as
  // in the test above.
  ASSERT_TRUE(upsert_api_key_policy(service_->store(), {.api_key_id = "key_other", .scopes_csv = "*"}));
  const std::string session = sign_in(add_user(own, "owner"));
  // The blanks around the key, and the one after the session token below, are there to show that
  // both are trimmed.
  service_->set_workspace_key(session, " " + other_key + " ");
  EXPECT_EQ(service_->workspace_key(session + " "), common::SecretString(other_key));

  const auto answer = get("/api/v1/wallets", {{"Cookie", std::string(kSessionCookie) + "=" + session}});
  // The empty key id and "mrc_own" show that the session decided before the workspace key could
  // stand in.
  EXPECT_EQ(answer.body, "{\n  \"key\": \"\",\n  \"merchant\": \"mrc_own\"\n}\n");
  // Without a session the stored key is no one's: the cookie of an unknown session brings none.
  service_->set_workspace_key("unknown-session", other_key);
  // A key is stored under exactly this text, yet the cookie names no live session, so
  // require_merchant finds no token to try.
  EXPECT_EQ(get("/api/v1/wallets", {{"Cookie", std::string(kSessionCookie) + "=unknown-session"}}).status, 401U);

  // Setting a blank key clears the one stored for the session.
  service_->set_workspace_key(session, "  ");
  EXPECT_EQ(service_->workspace_key(session), common::SecretString());
  // A blank session token must store nothing: a key kept under the empty name could otherwise be
  // picked up by a request that has no session.
  service_->set_workspace_key(" ", other_key);
  EXPECT_EQ(service_->workspace_key(""), common::SecretString());
}

}  // namespace
}  // namespace tarvel::merchant
