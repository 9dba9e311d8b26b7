/*
 * Exercises the preparation self-send, the planner that tries several batches, and the feasibility
 * check, against a scripted node and a fixture wallet. ClaimingBuilds stands in for the real
 * builds and records each order, so the tests can read the trial fees and inputs that were asked
 * for. Besides figures and error texts, the tests watch which outputs stay frozen: a kept result
 * holds its inputs, while refusals, losing plans and feasibility checks must leave none behind.
 * One test uses the wallet's own builds instead.
 */
#include "tarvel/wallet/fee/preparation.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/patience_test_support.h"
#include "tarvel/wallet/fee/fee_test_support.h"

namespace tarvel::wallet {
namespace {

using namespace std::chrono_literals;
using testing::ClaimingBuilds;
using testing::estimate_result;
using testing::ScriptedNode;
using testing::WalletFixture;
using common::testing::error_of;

// Reads the outputs back from the store in the order asked. Each gidx must exist in the wallet,
// since the lookup is dereferenced unchecked.
std::vector<OwnedOutput> outputs_of(const WalletFixture& wallet, const std::vector<std::uint64_t>& gidxs) {
  std::vector<OwnedOutput> outputs;
  for (const auto gidx : gidxs) outputs.push_back(*wallet.open().store->get_by_gidx(gidx).value());
  return outputs;
}

// Builds weigh 4096 with cost_to_weight 0 and safety 1.0, so each suggestion is the node's
// fee_per_kb.
class PreparationTest : public ::testing::Test {
 protected:
  // The default outputs total 11000, the figure the self-send expectations are worked from.
  explicit PreparationTest(std::vector<std::uint64_t> amounts = {6000, 5000}) : wallet_(amounts, /*v3=*/true) {
    node_.answer_results("estimatefee", {estimate_result(100)});
  }
  common::Result<PreparedSelfSend> self_send(const std::vector<std::uint64_t>& gidxs, bool keep_frozen,
                                             std::uint64_t max_auto_fee = 0) {
    // A max_auto_fee of 0 sets no cap, so tests that do not care about the cap can leave it out.
    return prepare_selected_self_send_rpc(&client_, wallet_.ref(), outputs_of(wallet_, gidxs), max_auto_fee,
                                          keep_frozen, 1.0, ops_);
  }
  common::Result<PreparedSelfSend> plan(std::uint64_t target, int max_inputs = 0) {
    // Rotation is fixed at 0 here; tests that need another starting point call the planner
    // directly.
    return plan_auto_preparation_rpc(&client_, wallet_.ref(), target, 0, max_inputs, 0, 1.0, ops_);
  }
  std::vector<std::uint64_t> tracked_gidxs(const Hash32& txid) {
    const auto tracked = wallet_.open().store->list_tracked_inputs(txid).value();
    std::vector<std::uint64_t> gidxs;
    for (const auto& o : tracked) gidxs.push_back(o.gidx);
    return gidxs;
  }

  // The declaration order matters: client_ is initialised from the URL of node_, and ops_ from
  // builds_, so each source must come before its user.
  ScriptedNode node_;
  rpcclient::Client client_{node_.url(), "", common::testing::kPatience};
  WalletFixture wallet_;
  ClaimingBuilds builds_;
  WalletBuilds ops_ = builds_.ops();
};

TEST_F(PreparationTest, SelfSendConvergesAndKeepsItsInputsOnlyWhenAsked) {
  // The second build pays the 100 that was suggested and is asked for 100 again, so the fee has
  // converged. The output is 11000 − 100 = 10900.
  const auto kept = self_send({1, 2}, true).value();
  EXPECT_EQ(common::to_json(kept.plan).value(),
            R"({"selected_input_count":2,"selected_amount":11000,"estimated_fee":100,"estimated_output":10900,)"
            R"("vweight":4096,"selection_hint":"auto-prepare-largest-first",)"
            R"j("vweight_reason":"base_weight=4096 + ring_cost=133 * cost_to_weight=0 (inputs=1 outputs=2 ring_size=64)"})j");
  ASSERT_EQ(builds_.orders.size(), 2u);
  for (const auto& order : builds_.orders) {
    EXPECT_EQ(order.to_address, wallet_.address());
    // The whole selection is spent on each attempt: whatever the trial fee takes comes off the
    // amount, so there is no remainder to return as change.
    EXPECT_EQ(order.amount + order.fee, 11000u);
    EXPECT_EQ(order.memo, "");
    EXPECT_EQ(order.selected, (std::vector<std::uint64_t>{1, 2}));
  }
  EXPECT_EQ(builds_.orders[1].fee, 100u);
  EXPECT_EQ(kept.tx.fee, 100u);
  EXPECT_EQ(wallet_.frozen_gidxs(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(tracked_gidxs(kept.txid), (std::vector<std::uint64_t>{1, 2}));

  (void)ops_.release(wallet_.ref(), kept.txid);
  // The same two outputs can be claimed again because the kept build was released just above. With
  // keep_frozen false the self-send still returns its plan, but its inputs are free once it is
  // done.
  const auto released = self_send({1, 2}, false).value();
  EXPECT_EQ(released.plan.estimated_fee, 100u);
  EXPECT_TRUE(wallet_.frozen_gidxs().empty());
}

TEST_F(PreparationTest, SelfSendRefusalsLeaveNothingFrozen) {
  // In the case that never converges, a build asks the node twice, so eight answers cover the four
  // attempts that kMaxFeeAttempts allows. The suggestions climb 100, 200, 300, 400, and each build
  // pays less than the next suggestion asks for. In the cap case 100 is just above 99, and in the
  // weight case 4096 is just above 4095.
  const struct {
    const char* name;
    std::vector<std::string> estimates;
    std::vector<std::uint64_t> gidxs;
    std::uint64_t max_auto_fee;
    std::string error;
  } cases[] = {
      {"one output", {estimate_result(100)}, {1}, 0, "need at least two outputs for preparation"},
      {"suggestion reaches the total",
       {estimate_result(11000)},
       {1, 2},
       0,
       "selected outputs total 11000 is too small for fee 11000"},
      {"never converges",
       {estimate_result(100), estimate_result(100), estimate_result(200), estimate_result(200), estimate_result(300),
        estimate_result(300), estimate_result(400), estimate_result(400), estimate_result(500)},
       {1, 2},
       0,
       "unable to converge auto-fee for preparation"},
      {"heavier than the policy allows",
       {estimate_result(100, 0, 4095)},
       {1, 2},
       0,
       "policy_vweight: tx vweight too high (vweight=4096 max=4095 inputs=2 strategy=auto-prepare-largest-first)"},
      {"cap passed", {estimate_result(100)}, {1, 2}, 99, "auto fee 100 exceeds max-auto-fee 99"},
      {"zero suggestion", {estimate_result(0)}, {1, 2}, 0, "node returned zero auto-fee suggestion"},
  };
  // Each case gets its own node, so unused answers cannot leak into the next one. The wallet is
  // shared, which makes the frozen check at the end of each case matter to the case after it.
  for (const auto& c : cases) {
    ScriptedNode node;
    node.answer_results("estimatefee", c.estimates);
    const rpcclient::Client client(node.url(), "", common::testing::kPatience);
    // keep_frozen is true throughout, to show that it applies to a successful result and does not
    // hold inputs after an error.
    auto prepared = prepare_selected_self_send_rpc(&client, wallet_.ref(), outputs_of(wallet_, c.gidxs),
                                                   c.max_auto_fee, true, 1.0, ops_);
    ASSERT_FALSE(prepared) << c.name;
    EXPECT_EQ(prepared.error().message(), c.error) << c.name;
    EXPECT_TRUE(wallet_.frozen_gidxs().empty()) << c.name;
  }
}

TEST_F(PreparationTest, SelfSendOfATotalOutsideTheAmountRangeIsRefused) {
  // Two outputs satisfy the minimum count, so the refusal comes from their sum and not from their
  // number.
  WalletFixture empty({0, 0}, /*v3=*/true);
  auto prepared = prepare_selected_self_send_rpc(&client_, empty.ref(), outputs_of(empty, {1, 2}), 0, true, 1.0, ops_);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(), "selected outputs sum to zero");
  // Two halves of 2^63 make 2^64, one more than the largest amount, so an unchecked addition would
  // wrap to 0 and look like the zero total above.
  const std::uint64_t half = std::uint64_t{1} << 63;
  WalletFixture past_the_top({half, half}, /*v3=*/true);
  prepared = prepare_selected_self_send_rpc(&client_, past_the_top.ref(), outputs_of(past_the_top, {1, 2}), 0, true,
                                            1.0, ops_);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(), "amount overflow: selected outputs exceed 18446744073709551615");
  // The selection is empty as well, so this also fixes the order of the checks: a missing client
  // is reported before too few outputs.
  EXPECT_EQ(error_of(prepare_selected_self_send_rpc(nullptr, empty.ref(), {}, 0, true, 1.0, ops_)).message(),
            "nil rpc client");
  // All three refusals come before any build is attempted.
  EXPECT_TRUE(builds_.orders.empty());
}

// Without a target the planner aims at the lowest-gidx output's amount (1500 of gidx 1). Without
// rotation the largest output reaches that alone, so there is nothing to merge; rotated by one the
// search starts at 1000 and merges {1000, 900} (gidx 2 and 3).
class SmallWalletTest : public PreparationTest {
 protected:
  SmallWalletTest() : PreparationTest({1500, 1000, 900}) {}
};

TEST_F(SmallWalletTest, PlannerKeepsOnlyTheWinnerFrozen) {
  // From 1000 the search compares 1000 + 900 = 1900 with the dearer 1000 + 1500 and 900 + 1500,
  // and takes 1900. Less the fee of 100 that leaves 1800, and gidx 1 stays free for other use.
  const auto planned = plan_auto_preparation_rpc(&client_, wallet_.ref(), 0, 0, 0, 1, 1.0, ops_).value();
  EXPECT_EQ(planned.plan.selected_input_count, 2);
  EXPECT_EQ(planned.plan.selected_amount, 1900u);
  EXPECT_EQ(planned.plan.estimated_output, 1800u);
  EXPECT_EQ(wallet_.frozen_gidxs(), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(tracked_gidxs(planned.txid), (std::vector<std::uint64_t>{2, 3}));
}

TEST_F(SmallWalletTest, PlannerWithNothingToMergeOrNothingThatFitsReleasesEverything) {
  EXPECT_EQ(error_of(plan(0)).message(), "no preparation batch fits current policy");
  EXPECT_TRUE(builds_.orders.empty()) << "every candidate was a single output";

  // A weight cap of 4000 lies below the 4096 of each build. Candidates are now really built and
  // then refused, so this half tests the release of claimed inputs, where the first half never
  // claimed one.
  node_.answer_results("estimatefee", {estimate_result(100, 0, 4000)});
  auto heavy = plan_auto_preparation_rpc(&client_, wallet_.ref(), 0, 0, 0, 1, 1.0, ops_);
  ASSERT_FALSE(heavy);
  EXPECT_EQ(heavy.error().message(), "no preparation batch fits current policy");
  EXPECT_FALSE(builds_.orders.empty());
  EXPECT_TRUE(wallet_.frozen_gidxs().empty());
}

// A suggestion far above the caller's median fee is an anomaly: the plan falls back to the relay
// floor fee (4096 for weight 4096 at the default floor), which the median's double does not reach.
TEST(Preparation, PlannerHoldsSuggestionsToTheMedianFee) {
  // The suggestion of 10,000 is 20 times a median of 500 and is kept, but 100 times a median of
  // 100 and is replaced. A median of 0 means there is none to compare with, so the suggestion
  // stands.
  const struct {
    std::uint64_t median;
    std::uint64_t fee;
  } cases[] = {{0, 10'000}, {500, 10'000}, {100, 4096}};
  for (const auto& c : cases) {
    ScriptedNode node;
    node.answer_results("estimatefee", {estimate_result(10'000)});
    const rpcclient::Client client(node.url(), "", common::testing::kPatience);
    // The amounts are a hundred times those of SmallWalletTest, so the merged 190,000 can pay a
    // fee of 10,000; a total of 1900 could not.
    WalletFixture wallet({150'000, 100'000, 90'000}, /*v3=*/true);  // merges the two smaller ones, as SmallWalletTest
    ClaimingBuilds builds;
    auto planned = plan_auto_preparation_rpc(&client, wallet.ref(), 0, 0, 0, 1, 1.0, builds.ops(), c.median);
    ASSERT_TRUE(planned) << planned.error().message();
    EXPECT_EQ(planned->plan.estimated_fee, c.fee) << "median " << c.median;
  }
}

TEST(Preparation, PlannerNeedsTwoSpendableOutputsBeforeAskingTheNode) {
  ScriptedNode node;
  const rpcclient::Client client(node.url(), "", common::testing::kPatience);
  WalletFixture wallet({50000}, /*v3=*/true);
  ClaimingBuilds builds;
  // The single output covers the target of 1000 many times over, so the refusal is about having
  // nothing to merge and not about lacking funds.
  auto planned = plan_auto_preparation_rpc(&client, wallet.ref(), 1000, 0, 4, 0, 1.1, builds.ops());
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().message(), "not enough spendable outputs for preparation");
  EXPECT_EQ(node.calls("estimatefee"), 0);
  EXPECT_TRUE(builds.orders.empty());
}

// Through the wallet's own send builds: two version-3 outputs cannot be spent together, since a
// transfer has exactly one real input, so every candidate fails before it reaches the node.
TEST(Preparation, AllVersionThreeWalletFitsNoBatch) {
  ScriptedNode node;
  node.answer_results("estimatefee", {estimate_result(100)});
  const rpcclient::Client client(node.url(), "", common::testing::kPatience);
  WalletFixture wallet({6000, 5000, 4000}, /*v3=*/true);

  // Leaving out the last argument selects the wallet's own builds. The direct self-send passes the
  // build's error on unchanged, whereas the planner below folds the failures of its candidates
  // into one general message.
  auto refused = prepare_selected_self_send_rpc(&client, wallet.ref(), outputs_of(wallet, {1, 2}), 0, true, 1.1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "murok v3 native transfer currently requires exactly one real input: selected=2");
  auto planned = plan_auto_preparation_rpc(&client, wallet.ref(), 9000, 0, 3, 0, 1.1);
  ASSERT_FALSE(planned);
  EXPECT_EQ(planned.error().message(), "no preparation batch fits current policy");
  EXPECT_TRUE(wallet.frozen_gidxs().empty());
  EXPECT_EQ(node.calls("estimatefee"), 0);
}

// Outputs 800, 900, 400, 600, 400, 400 (gidx 1..6), target 2500, at most 3 inputs, fee 10 per
// self-send; scripts/gen_fee_vectors.py --plan restates the planner. The targets are 1600, 1126,
// 960, 834, 800, 626, 417, 276 and 209. 1600 merges {900, 800} (output 1690, excess 90: score
// 10 + 2000 + 90 / 8 = 2021) and holds gidx 1 and 2; 1126 wants gidx 1 again and fails to claim it; 960 merges {600, 400} (gidx 4 and 3, output
// 990, excess 30: score 10 + 2000 + 3 = 2013), which wins and releases the first plan. The smaller
// targets are reached by single outputs.
class RichPreparationTest : public PreparationTest {
 protected:
  RichPreparationTest() : PreparationTest({800, 900, 400, 600, 400, 400}) {
    node_.answer_results("estimatefee", {estimate_result(10)});
  }
};

TEST_F(RichPreparationTest, ALaterCheaperPlanReplacesTheBestAndReleasesIt) {
  // Of the pairs that reach 960, 600 + 400 = 1000 has the smallest sum. Three outputs hold 400,
  // and the lowest gidx, 3, is taken. After the fee of 10 the output is 990.
  const auto planned = plan(2500, 3).value();
  EXPECT_EQ(planned.plan.selected_amount, 1000u);
  EXPECT_EQ(planned.plan.estimated_fee, 10u);
  EXPECT_EQ(planned.plan.estimated_output, 990u);
  // Gidx 1 and 2 must be missing here: the first plan held them until the cheaper one replaced it.
  EXPECT_EQ(wallet_.frozen_gidxs(), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(tracked_gidxs(planned.txid), (std::vector<std::uint64_t>{3, 4}));
}

TEST_F(RichPreparationTest, FeasibilityCheckReleasesTheWinner) {
  // The caller gets only the figures, with no txid to release by, so the check has to free the
  // winning inputs itself.
  const auto feasible = can_prepare_wallet_rpc(&client_, wallet_.ref(), 2500, 0, 3, 1.0, ops_).value();
  EXPECT_EQ(feasible.estimated_output, 990u);
  EXPECT_TRUE(wallet_.frozen_gidxs().empty());
}

}  // namespace
}  // namespace tarvel::wallet
