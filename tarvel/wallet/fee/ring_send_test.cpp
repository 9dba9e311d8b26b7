/*
 * Drives the ring send through its automatic and fixed-fee paths, with a scripted node giving the
 * rates and ClaimingBuilds recording each order. The list of fees built shows both how many builds
 * were made and how each suggestion fed the next. The frozen outputs then show that one build was
 * handed to the caller, or none after an error.
 */
#include "tarvel/wallet/fee/ring_send.h"

#include <gtest/gtest.h>

#include "common/patience_test_support.h"
#include "tarvel/wallet/fee/fee_test_support.h"

namespace tarvel::wallet {
namespace {

using namespace std::chrono_literals;
using testing::ClaimingBuilds;
using testing::estimate_result;
using testing::ScriptedNode;
using testing::WalletFixture;

// Builds weigh 4096 and cost_to_weight is 0, so with safety 1.0 the suggestion for a build is the
// node's fee_per_kb; a measuring build asks "estimatefee" twice (its detail, then the sanity look).
TEST(RingSend, AutomaticFeePassesAndTheirReleases) {
  // When rates keep rising, four measuring builds use up eight answers. The final build at 800
  // takes the ninth for its detail and is returned although that answer says 900. In the cap case
  // 700 equals the cap and is allowed, so the refusal comes only with 800. The weight cap and the
  // zero suggestion stop after a single answer, before the second look is asked for.
  const struct {
    const char* name;
    std::vector<std::int64_t> per_call;  // the rates of the "estimatefee" answers in turn
    std::uint64_t max_auto_fee;
    std::uint64_t max_vweight;
    std::vector<std::uint64_t> built_fees;
    std::uint64_t fee;  // 0: an error
    const char* error;
  } cases[] = {
      {"converges at the second build", {500, 500, 500, 500}, 0, 0, {0, 500}, 500, ""},
      {"the final build is returned unchecked",
       {500, 500, 600, 600, 700, 700, 800, 800, 900},
       0,
       0,
       {0, 500, 600, 700, 800},
       800,
       ""},
      {"the cap refuses the fourth suggestion",
       {500, 500, 600, 600, 700, 700, 800, 800},
       700,
       0,
       {0, 500, 600, 700},
       0,
       "auto fee 800 exceeds max-auto-fee 700"},
      {"the weight cap", {500}, 0, 4095, {0}, 0,
       "policy_vweight: tx vweight too high (vweight=4096 max=4095 inputs=1 "
       "strategy=csprng-weighted-single-input-with-change-padding-cr5f)"},
      {"a zero suggestion", {0}, 0, 0, {0}, 0, "node returned zero auto-fee suggestion"},
  };
  for (const auto& c : cases) {
    ScriptedNode node;
    const rpcclient::Client client(node.url(), "", common::testing::kPatience);
    std::vector<std::string> answers;
    for (const auto rate : c.per_call) answers.push_back(estimate_result(rate, 0, c.max_vweight));
    node.answer_results("estimatefee", answers);
    // Either output alone covers the payment and the highest fee tried, so the failing cases
    // cannot come from a lack of funds.
    WalletFixture wallet({5'000'000, 7'000'000}, /*v3=*/true);
    ClaimingBuilds builds;
    const WalletBuilds ops = builds.ops();

    auto sent = build_ring_send(client, ops, wallet.ref(),
                                {.to_address = wallet.address(), .amount = 1'000'000, .max_auto_fee = c.max_auto_fee, .safety = 1.0});
    std::vector<std::uint64_t> fees;
    for (const auto& order : builds.orders) fees.push_back(order.fee);
    EXPECT_EQ(fees, c.built_fees) << c.name;
    // After an error the caller has no txid to release by, so nothing may stay frozen.
    if (c.fee == 0) {
      ASSERT_FALSE(sent) << c.name;
      EXPECT_EQ(sent.error().message(), c.error) << c.name;
      EXPECT_TRUE(wallet.frozen_gidxs().empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(sent) << c.name << ": " << sent.error().message();
    EXPECT_EQ(sent->fee, c.fee) << c.name;
    EXPECT_EQ(sent->vweight, 4096u) << c.name;
    // Only the returned build keeps an input frozen.
    EXPECT_EQ(wallet.frozen_gidxs().size(), 1u) << c.name;
  }
}

// A fixed fee builds once; its estimate may fail, leaving the weight unknown.
TEST(RingSend, FixedFeeToleratesAFailedEstimate) {
  ScriptedNode node;
  const rpcclient::Client client(node.url(), "", common::testing::kPatience);
  // The refusal fails the estimate but not the build. The fee stays at the 777 asked for, the
  // weight is reported as 0, and the input is still held for the caller.
  node.answer_bodies("estimatefee", {ScriptedNode::refusal("busy")});
  WalletFixture wallet({5'000'000}, /*v3=*/true);
  ClaimingBuilds builds;
  const WalletBuilds ops = builds.ops();
  auto sent = build_ring_send(client, ops, wallet.ref(), {.to_address = wallet.address(), .amount = 1'000, .fee = 777});
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->fee, 777u);
  EXPECT_EQ(sent->vweight, 0u);
  EXPECT_EQ(builds.orders.size(), 1u);
  EXPECT_EQ(wallet.frozen_gidxs().size(), 1u);
}

}  // namespace
}  // namespace tarvel::wallet
