// The login page in the system's headless Chromium, driven by scripts/page_check/login_page.js,
// against the dashboard's handlers of two services inside a network namespace of their own
// (common/page_check_test_support.h): sign-up and sign-in through the page's forms, also under a
// non-loopback host name over plain HTTP, and the workspace file against the browser's WebCrypto.
#include "tarvel/merchant/web/login_page.h"

#include <gtest/gtest.h>

#include "common/page_check_test_support.h"
#include "tarvel/merchant/routes/dashboard_test_support.h"

namespace tarvel::merchant::testing {
namespace {

constexpr std::string_view kBrand = "Shop <b>One</b> & Co";

class LoginPage : public ServiceTest {};

TEST_F(LoginPage, FormsSignInAndTheWorkspaceFileMatchesWebCrypto) {
  if (const std::string why = common::testing::page_check_unavailable(); !why.empty()) GTEST_SKIP() << why;
  Config open;
  open.public_registration = true;
  open.dashboard_password = common::SecretBytes(common::as_bytes(std::string_view("internal password")));
  open.brand_name = kBrand;
  start(std::move(open));
  common::testing::TempDir closed_dir;
  auto closed_store = Store::open(closed_dir.path() / "merchant.sqlite", {.clock = &clock_, .log = &log_});
  ASSERT_TRUE(closed_store.has_value());
  Service closed(Config{}, std::move(*closed_store));

  const auto outcome = common::testing::in_own_network_namespace([&]() -> common::testing::PageCheckOutcome {
    auto open_server = common::http::Server::start({.listen = "127.0.0.1:0"}, dashboard_handler(*service_));
    auto closed_server = common::http::Server::start({.listen = "127.0.0.1:0"}, dashboard_handler(closed));
    if (!open_server || !closed_server) {
      return common::testing::PageCheckOutcome::skipped("cannot listen inside the namespace");
    }
    const std::string port = std::to_string((*open_server)->port());
    return common::testing::run_page_script(
        "login_page.js", {"http://127.0.0.1:" + port,
                          "http://127.0.0.1:" + std::to_string((*closed_server)->port()),
                          "http://shop.test:" + port, std::string(kBrand)});
  });
  if (!outcome.skip.empty()) GTEST_SKIP() << outcome.skip;
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("page check ok"), std::string::npos) << outcome.output;
}

}  // namespace
}  // namespace tarvel::merchant::testing
