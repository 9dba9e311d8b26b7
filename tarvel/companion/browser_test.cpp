// The companion in the system's headless Chromium, driven by scripts/page_check/companion_page.js:
// the browser script on a page of an admitted origin and on one of another origin, and the vault
// import page. The script's addresses are fixed (127.0.0.1:28777), so the companion, the two page
// servers and the browser run in a network namespace of their own, where that port is always free.
#include <gtest/gtest.h>

#include <string>

#include "common/http_server.h"
#include "common/page_check_test_support.h"
#include "tarvel/companion/server.h"
#include "tarvel/companion/static_resources.h"

namespace tarvel::companion {
namespace {

using common::testing::PageCheckOutcome;

constexpr std::string_view kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><link rel="icon" href="data:,"><title>wallet page</title>
<script>
window.addEventListener("tarvel-client-scanner-loaded", (event) => { window.announcedVersion = event.detail.version; });
</script>
<script src="http://127.0.0.1:28777/tarvel-client-scanner.js"></script>
</head><body></body></html>
)html";

common::Result<std::unique_ptr<common::http::Server>> serve_page(std::string listen) {
  return common::http::Server::start({.listen = std::move(listen)}, [](common::http::Exchange& exchange) {
    common::http::Response response{.status = 200, .body = std::string(kPage)};
    response.headers.set("Content-Type", "text/html; charset=utf-8");
    (void)exchange.respond(std::move(response));
  });
}

TEST(CompanionPage, TheBrowserScriptServesAdmittedPagesOnlyAndTheImportPageStaysLocal) {
  if (const std::string why = common::testing::page_check_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const auto outcome = common::testing::in_own_network_namespace([]() -> PageCheckOutcome {
    auto companion = Companion::start({});  // the default address, 127.0.0.1:28777
    auto admitted = serve_page("127.0.0.1:5173");
    auto foreign = serve_page("127.0.0.2:8000");
    if (!companion || !admitted || !foreign) return PageCheckOutcome::skipped("cannot listen inside the namespace");
    return common::testing::run_page_script(
        "companion_page.js", {"http://localhost:5173/", "http://127.0.0.2:8000/",
                              "http://127.0.0.1:28777/v1/ui/vault/import", std::string(kScriptVersion)});
  });
  if (!outcome.skip.empty()) GTEST_SKIP() << outcome.skip;
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("page check ok"), std::string::npos) << outcome.output;
}

}  // namespace
}  // namespace tarvel::companion
