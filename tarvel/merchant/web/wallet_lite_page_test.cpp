// The wallet-lite page: how it is composed (markers, the script constant, the two settings), what
// the route answers over real HTTP, and the page itself in the system's headless Chromium, driven by
// scripts/page_check/wallet_lite_page.js against the whole service over a fake node and the scripted
// fake companion, inside a network namespace of its own (common/page_check_test_support.h).
#include "tarvel/merchant/web/wallet_lite_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/deployed_page_test_support.h"
#include "common/page_check_test_support.h"
#include "tarvel/merchant/routes/vorn_test_support.h"
#include "tarvel/merchant/web/security_headers.h"

namespace tarvel::merchant {
namespace {

using common::testing::occurrences;

TEST(ScriptTextEscape, WritesEveryCharacterThatCouldEndTheTextOrTheScriptAsAnEscape) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // The fourth row holds both a closing script tag and a comment opener: only the angle brackets
  // change, since without "<" neither can begin.
  const Case cases[] = {
      {"TARVEL_CR5T18_CONSUMER_WALLET_LITE=1", R"(TARVEL_CR5T18_CONSUMER_WALLET_LITE\u003D1)"},
      {R"(a\b)", R"(a\u005Cb)"},
      {R"('")", R"(\u0027\u0022)"},
      {"</script><!--", R"(\u003C/script\u003E\u003C!--)"},
      {"&amp;", R"(\u0026amp;)"},
      {"plain text, ok: 1+2", "plain text, ok: 1+2"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(script_text_escape(c.text), c.expected) << c.text;
}

TEST(ComposeWalletLitePage, CarriesTheElevenMarkersInOrderAndTheEscapedConstant) {
  const std::string page = compose_wallet_lite_page(Config{});
  // The expected text starts in the head document and ends with the script document's first
  // characters, the quote, semicolon and line break that finish the constant, so one search checks
  // every join between the pieces.
  const std::string comment =
      "<!-- Legacy compatibility: the merchant console lives at /tarveladmin; the old dashboard paths lead here.\n"
      "TARVEL_CR5T18_CONSUMER_WALLET_LITE=1 TARVEL_CR5T19_WALLET_VAULT_ONBOARDING=1 "
      "TARVEL_CR5T19G_COMPANION_ZIP_INSTALLER=1 TARVEL_CR5T19H_HIDE_PUBLIC_DEBUG_MARKERS=1 "
      "TARVEL_CR5T19I_NEW_WALLET_MULTI_VAULT=1 TARVEL_CR5T19I_WALLET_BALANCE_SCAN=1 "
      "TARVEL_CR5T19I_CHAIN_RECORDS_QUERY=1 TARVEL_CR5T19J_LOGIN_BALANCE_WITHOUT_COMPANION=1 "
      "TARVEL_CR5T19J_COMPANION_COMPATIBILITY_MATRIX=1 TARVEL_CR5T19J_BALANCE_STATE_CLASSIFIER=1 "
      "TARVEL_CR5T19J_TRANSFER_SIGN_COMPAT=1 -->\n</footer>\n</main>\n<script>\n"
      "const requiredMarker = 'TARVEL_CR5T18_CONSUMER_WALLET_LITE\\u003D1';\n";
  EXPECT_EQ(occurrences(page, comment), 1u) << page.substr(page.find("<!--"), comment.size());
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
  EXPECT_TRUE(page.ends_with("</script>\n</body>\n</html>\n"));
  EXPECT_EQ(occurrences(page, "<script>"), 1u);
  EXPECT_EQ(occurrences(page, "{{"), 0u);
  // Nothing on the page asks for words or keys: the only mnemonic the page knows is the one the
  // companion shows once after making a new wallet.
  EXPECT_EQ(occurrences(page, "id=\"mnemonic"), 0u);
  // A substring count: longer words such as "unsigned" or "assigned" anywhere in the page or its
  // script would fail this as well.
  EXPECT_EQ(occurrences(page, "signed"), 0u);
}

TEST(ComposeWalletLitePage, TheChainLinkAndTheQrOriginComeFromTheSettingsEscaped) {
  struct Case {
    std::string app_url;
    std::string qr_origin;
    std::string_view link;
    std::string_view body;
  };
  // Second row: the blanks go first, then the trailing slash, so a single slash stands before
  // "vorn". Third row: the value ends in ">", so no slash is stripped, and the escaped quote
  // cannot end the href attribute early.
  const Case cases[] = {
      {"", "", R"(href="/vorn")", R"(<body data-qr-origin="">)"},
      {" https://dash.example/ ", " https://qr.example ", R"(href="https://dash.example/vorn")",
       R"(<body data-qr-origin="https://qr.example">)"},
      {R"(https://x.example/"><script>)", "", R"(href="https://x.example/&#34;&gt;&lt;script&gt;/vorn")",
       R"(<body data-qr-origin="">)"},
  };
  for (const Case& c : cases) {
    const std::string page = compose_wallet_lite_page(Config{.app_url = c.app_url, .qr_image_origin = c.qr_origin});
    // The search includes the anchor's id, so another link to the same place cannot stand in for
    // the Chain link.
    EXPECT_EQ(occurrences(page, std::string(R"(<a id="chain-link" class="button" )") + std::string(c.link)), 1u)
        << c.app_url;
    EXPECT_EQ(occurrences(page, c.body), 1u) << c.qr_origin;
  }
}

class WalletLitePageOverHttp : public testing::VornHarness {
 protected:
  // Shared by the page test and the 405 test, so both kinds of answer are held to the same exact
  // header values; `what` names the request in a failure.
  void expect_security_headers(const testing::RawAnswer& answer, std::string_view what) {
    EXPECT_EQ(header(answer, "X-Frame-Options"), "DENY") << what;
    EXPECT_EQ(header(answer, "X-Content-Type-Options"), "nosniff") << what;
    EXPECT_EQ(header(answer, "Referrer-Policy"), "no-referrer") << what;
    EXPECT_EQ(header(answer, "Cross-Origin-Opener-Policy"), "same-origin") << what;
    EXPECT_EQ(header(answer, "Permissions-Policy"), "camera=(), microphone=(), geolocation=(), payment=()") << what;
    EXPECT_EQ(header(answer, "X-Tarvel-Dashboard-Wallet-Hardening"), "TARVEL_DASHBOARD_WALLET_HARDENING_CR5F=1")
        << what;
    // The policy has to allow what the page does: its script stands inline in the document, which
    // needs 'unsafe-inline', and the companion listens on a port of its own, hence another origin,
    // which 'self' does not cover. Both loopback spellings are listed because a browser treats
    // them as different origins.
    EXPECT_EQ(header(answer, "Content-Security-Policy"),
              "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
              "connect-src 'self' http://127.0.0.1:28777 http://localhost:28777; img-src 'self' data:; "
              "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'")
        << what;
  }
};

TEST_F(WalletLitePageOverHttp, EveryPathBelowWalletAnswersTheSamePage) {
  const auto page = get("/wallet");
  ASSERT_EQ(page.status, 200u);
  EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
  // Holds only while composing is deterministic: the page is built for the request and again here
  // from the same configuration.
  EXPECT_EQ(page.body, compose_wallet_lite_page(service_->config()));
  expect_security_headers(page, "GET /wallet");
  for (const char* path : {"/wallet/", "/wallet/x", "/wallet/login", "/wallet/vault/deeper"}) {
    const auto same = get(path);
    EXPECT_EQ(same.status, 200u) << path;
    EXPECT_EQ(same.body, page.body) << path;
  }
}

TEST_F(WalletLitePageOverHttp, OtherMethodsAnswer405JsonWithTheSecurityHeaders) {
  for (const char* method : {"HEAD", "POST", "PUT", "DELETE"}) {
    const auto answer = request(method, "/wallet");
    EXPECT_EQ(answer.status, 405u) << method;
    EXPECT_EQ(header(answer, "Content-Type"), "application/json") << method;
    // An HTTP answer to HEAD carries no body, though its status and headers are still checked. The
    // string_view makes != compare characters, not pointers.
    if (std::string_view(method) != "HEAD") {
      EXPECT_EQ(answer.body, testing::error_body("method not allowed")) << method;
    }
    expect_security_headers(answer, method);
  }
}

class WalletLitePage : public testing::ServiceTest {};

TEST_F(WalletLitePage, CompanionStatesBalancePreflightAndRecordsInChromium) {
  if (const std::string why = common::testing::page_check_unavailable(); !why.empty()) GTEST_SKIP() << why;
  chain::testing::BlockFactory factory(chain::testing::easy_params());
  const std::vector<wire::BlockV1> blocks = factory.chain(8);
  // Two pages of the feed: the second holds an output the vault owns.
  constexpr std::uint64_t kOutputs = 2050;
  // Both addresses are 80 characters long (5 + 70 + 5) and share a prefix, but their filler and
  // endings differ, so the last five letters are enough to tell them apart.
  const std::string address = "tvl1q" + std::string(70, 'a') + "first";
  const std::string other = "tvl1q" + std::string(70, 'b') + "other";
  // Declared outside the lambda because the node is gone once it returns. Filling it by reference
  // needs the lambda to run in this process.
  std::vector<std::string> asked;
  const auto outcome = common::testing::in_own_network_namespace([&]() -> common::testing::PageCheckOutcome {
    // Locals are destroyed in reverse order, so the server goes before the node that its service
    // reads from.
    testing::FakeChainNode node(blocks, kOutputs);
    start(Config{.rpc_url = node.url()});
    auto server = common::http::Server::start({.listen = "127.0.0.1:0"}, service_handler(*service_));
    if (!server) return common::testing::PageCheckOutcome::skipped("cannot listen inside the namespace");
    const std::string port = std::to_string((*server)->port());
    // One server under three host names: to a browser these are three origins, even with the same
    // port. The "3" and blocks[3] must stay a pair.
    auto result = common::testing::run_page_script(
        "wallet_lite_page.js",
        {"http://127.0.0.1:" + port, "http://localhost:" + port, "http://wallet.test:" + port, address, other,
         std::to_string(kOutputs), "3", common::to_hex(blocks[3].header.hash_le())});
    // Copied after the script has ended, so the list covers its whole run.
    asked = node.methods();
    return result;
  });
  if (!outcome.skip.empty()) GTEST_SKIP() << outcome.skip;
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("page check ok"), std::string::npos) << outcome.output;
  // The feed was read through the service, and nothing was ever sent to the node.
  EXPECT_THAT(asked, ::testing::Contains("getoutputsrange"));
  // Each also holds for an empty list; the check before it proves that at least one call was
  // recorded.
  EXPECT_THAT(asked, ::testing::Each(::testing::Not(::testing::HasSubstr("send"))));
}

// The page as deployed: served on a public address of the namespace over TLS and plain HTTP, the
// companion on loopback, the browser deciding by the page's origin whether it may reach it; an
// outside QR image service configured (nothing answers for it in the namespace).
TEST_F(WalletLitePage, DeployedOnAPublicAddressTheBrowserDecidesTheCompanionsReach) {
  if (const std::string why = common::testing::page_check_unavailable(); !why.empty()) GTEST_SKIP() << why;
  chain::testing::BlockFactory factory(chain::testing::easy_params());
  const std::vector<wire::BlockV1> blocks = factory.chain(3);
  const auto outcome = common::testing::in_own_network_namespace([&]() -> common::testing::PageCheckOutcome {
    testing::FakeChainNode node(blocks);
    // The same origin is handed to the script below, so the two literals must change together.
    start(Config{.rpc_url = node.url(), .qr_image_origin = "https://qr.test"});
    common::testing::DeployedServers deployed;
    if (std::string why = deployed.start(service_handler(*service_)); !why.empty()) {
      // An empty skip with status -1 makes this a failure, not a skip: the status check below then
      // prints the reason.
      return {.skip = "", .status = -1, .output = why};
    }
    return common::testing::run_page_script("wallet_lite_deployed.js",
                                            {deployed.https_url(), deployed.http_url(), "https://qr.test"});
  });
  if (!outcome.skip.empty()) GTEST_SKIP() << outcome.skip;
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  // A script that ends early with status 0 still fails, since it must also have printed this text.
  EXPECT_NE(outcome.output.find("page check ok"), std::string::npos) << outcome.output;
}

}  // namespace
}  // namespace tarvel::merchant
