// A page of another origin against a signed-in owner, in the system's headless Chromium, driven by
// scripts/page_check/cross_site_console.js against the whole service inside a network namespace of
// its own (common/page_check_test_support.h): the page is served on another port of 127.0.0.1, the
// same site for cookies, and forges writes with the owner's session cookie; the console's own
// writes go through.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/clock_test_support.h"
#include "common/page_check_test_support.h"
#include "tarvel/merchant/routes/routes.h"
#include "tarvel/merchant/routes/service_test_support.h"

namespace tarvel::merchant::testing {
namespace {

// The service on real time: the console's event stream sleeps on it between polls, and the
// browser keeps the session cookie until the expiry the service gives it.
class CrossSitePage : public ServiceTest {
 protected:
  CrossSitePage() { store_clock_ = &real_; }
  // The service goes before the clock its store holds.
  void TearDown() override { service_.reset(); }

  std::int64_t rows(std::string_view table) {
    return raw().execAndGet(fmt::format("SELECT COUNT(*) FROM {}", table)).getInt64();
  }

  common::testing::ShiftedRealClock real_;
};

TEST_F(CrossSitePage, AnotherOriginGetsNothingDoneWithTheOwnersSession) {
  if (const std::string why = common::testing::page_check_unavailable(); !why.empty()) GTEST_SKIP() << why;
  Config config;
  config.public_registration = true;
  config.wallets_root = (temp_.path() / "wallets").string();
  start(std::move(config));
  const auto outcome = common::testing::in_own_network_namespace([&]() -> common::testing::PageCheckOutcome {
    auto server = common::http::Server::start({.listen = "127.0.0.1:0"}, service_handler(*service_));
    if (!server) return common::testing::PageCheckOutcome::skipped("cannot listen inside the namespace");
    return common::testing::run_page_script("cross_site_console.js", {common::testing::loopback_url(**server)});
  });
  if (!outcome.skip.empty()) GTEST_SKIP() << outcome.skip;
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_NE(outcome.output.find("page check ok"), std::string::npos) << outcome.output;
  // What the store holds, besides what the console showed: the owner, the sign-up's key and the
  // console's, the console's webhook, and no transfer.
  EXPECT_EQ(rows("users"), 1);
  EXPECT_EQ(rows("api_keys"), 2);
  EXPECT_EQ(rows("webhook_endpoints"), 1);
  EXPECT_EQ(rows("transfers"), 0);
}

}  // namespace
}  // namespace tarvel::merchant::testing
