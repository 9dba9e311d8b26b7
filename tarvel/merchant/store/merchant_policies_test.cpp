/*
 * Checks the policy upsert against the fixture's store: an unknown merchant reads as nothing, the
 * first write inserts, and a second write with other values replaces the row. The row is then
 * compared field by field with the second write, the creation time excepted.
 */
#include "tarvel/merchant/store/merchant_policies.h"

#include <gtest/gtest.h>

#include "tarvel/merchant/store/store_test_support.h"

namespace tarvel::merchant {
namespace {

using MerchantPolicies = testing::StoreTest;

TEST_F(MerchantPolicies, AnUpsertReplacesAllButTheCreationTime) {
  // The arrow goes through the Result to the optional inside, so this tests for a missing row.
  EXPECT_FALSE(get_merchant_policy(*store_, "mrc_a")->has_value());
  MerchantPolicy policy{.merchant_id = "mrc_a", .allowed_hosts = "shop.example.com", .brand_name = "Shop",
                        .created_at = common::Time::from_unix(100), .updated_at = common::Time::from_unix(100)};
  ASSERT_TRUE(upsert_merchant_policy(*store_, policy));

  policy.require_beneficiary_allowlist = true;
  policy.beneficiary_activation_delay_sec = 0;
  policy.high_risk_reauth_sec = 60;
  policy.allowed_origins = "https://shop.example.com";
  policy.allowed_hosts = "";
  policy.brand_tagline = "Ours";
  policy.support_email = "help@shop.example.com";
  policy.logo_url = "https://shop.example.com/logo.png";
  policy.settings_locked_until = common::Time::from_unix(5'000);
  // Differs from the stored 100, so the read below shows whether the update touched the column.
  policy.created_at = common::Time::from_unix(999);
  policy.updated_at = common::Time::from_unix(300);
  ASSERT_TRUE(upsert_merchant_policy(*store_, policy));

  const MerchantPolicy read = **get_merchant_policy(*store_, "mrc_a");
  MerchantPolicy want = policy;
  want.created_at = common::Time::from_unix(100);
  EXPECT_EQ(read.require_beneficiary_allowlist, want.require_beneficiary_allowlist);
  EXPECT_EQ(read.beneficiary_activation_delay_sec, 0);
  EXPECT_EQ(read.high_risk_reauth_sec, 60);
  EXPECT_EQ(read.allowed_origins, want.allowed_origins);
  EXPECT_EQ(read.allowed_hosts, "");
  // Set before the first write and not changed since: the second upsert writes the whole record,
  // so the name is carried along.
  EXPECT_EQ(read.brand_name, "Shop");
  EXPECT_EQ(read.brand_tagline, "Ours");
  EXPECT_EQ(read.support_email, want.support_email);
  EXPECT_EQ(read.logo_url, want.logo_url);
  EXPECT_EQ(read.settings_locked_until, want.settings_locked_until);
  EXPECT_EQ(read.created_at, want.created_at);
  EXPECT_EQ(read.updated_at, want.updated_at);
}

}  // namespace
}  // namespace tarvel::merchant
