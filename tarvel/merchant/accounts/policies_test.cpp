/*
 * Checks that a policy is a snapshot: it is created under one configuration, then read again under
 * another, with the store kept between the two starts.
 */
#include "tarvel/merchant/accounts/policies.h"

#include <gtest/gtest.h>

#include "tarvel/merchant/routes/service_test_support.h"
#include "tarvel/merchant/store/merchant_policies.h"

namespace tarvel::merchant {
namespace {

using Policies = testing::ServiceTest;

TEST_F(Policies, TheConfigurationIsCopiedOnceWhenAPolicyIsFirstRead) {
  // The blank brand name and the unset tagline must both give way to the built-in defaults, while
  // the other settings are copied as they are.
  start(Config{.allowed_origins = "https://shop.example.com", .allowed_hosts = "shop.example.com",
               .brand_name = "  ", .support_email = "help@shop.example.com"});
  auto first = get_or_create_policy(*service_, "mrc_a");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_FALSE(first->require_beneficiary_allowlist);
  EXPECT_EQ(first->beneficiary_activation_delay_sec, 86'400);
  EXPECT_EQ(first->high_risk_reauth_sec, 900);
  EXPECT_EQ(first->brand_name, "Tarvel Wallet Console");
  EXPECT_EQ(first->brand_tagline, "Commercial control plane for Tarvel wallets");
  EXPECT_EQ(first->support_email, "help@shop.example.com");
  EXPECT_EQ(first->allowed_origins, "https://shop.example.com");
  EXPECT_EQ(first->allowed_hosts, "shop.example.com");
  EXPECT_TRUE(first->settings_locked_until.is_zero());
  EXPECT_EQ(first->created_at, testing::kServiceNow);

  // A later configuration does not reach the stored policy.
  clock_.advance(std::chrono::hours(1));
  // The clock has moved an hour and the settings differ, so a policy rebuilt by mistake would show
  // in its host, its brand or its creation time.
  start(Config{.allowed_hosts = "other.example.com", .brand_name = "Other"});
  auto again = get_or_create_policy(*service_, "mrc_a");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->allowed_hosts, "shop.example.com");
  EXPECT_EQ(again->brand_name, "Tarvel Wallet Console");
  EXPECT_EQ(again->created_at, testing::kServiceNow);
  // The new configuration does reach a default built now. This call stores nothing, which is why
  // the count below stays at one.
  EXPECT_EQ(default_policy(*service_, "mrc_b").brand_name, "Other");
  EXPECT_EQ(raw().execAndGet("SELECT COUNT(1) FROM merchant_policies").getInt(), 1);
}

}  // namespace
}  // namespace tarvel::merchant
