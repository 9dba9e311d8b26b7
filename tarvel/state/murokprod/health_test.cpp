/*
 * Runs the health checks against the linked library and pins the JSON form of the record with
 * made-up values.
 */
#include "tarvel/state/murokprod/health.h"

#include <gtest/gtest.h>

#include "murokcore/include/murokcore.h"

namespace tarvel::murokprod {
namespace {

TEST(MurokProduction, MLKEMCycleHoldsAndIsRemembered) {
  EXPECT_TRUE(require_murok_mlkem());
  // Answered from the remembered result; no second exchange runs.
  EXPECT_TRUE(require_murok_mlkem());
}

TEST(MurokProduction, NativeSelfTestReportsOnlyWhatItChecked) {
  const auto health = murok_native_self_test();
  ASSERT_TRUE(health) << health.error().message();
  // The three checks that the self test does not run are spelled out as false, so reporting one as
  // passed fails here.
  const BackendHealth expected{.link_ok = true,
                               .abi_ok = true,
                               .murok_ok = true,
                               .murok_membership_proof_ok = false,
                               .bp_ok = false,
                               .bal_ok = false,
                               .version = murok_native_build_info()};
  EXPECT_EQ(*health, expected);
  EXPECT_FALSE(health->version.empty());
}

TEST(MurokProduction, BackendHealthKeepsItsReportedNamesAndOrder) {
  const BackendHealth health{.link_ok = true, .abi_ok = false, .murok_ok = true, .bal_ok = true, .version = "v<1>"};
  const auto json = common::to_json(health);
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(*json,
            R"({"LinkOK":true,"ABIOK":false,"MurokOK":true,"MurokMembershipProofOK":false,"BPOK":false,)"
            R"("BalOK":true,"Version":"v\u003c1\u003e"})");
}

}  // namespace
}  // namespace tarvel::murokprod
