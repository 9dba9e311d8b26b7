/*
 * Runs the quote against a scripted node and a wallet fixture, with builds that record their
 * orders instead of going through the RPC-backed builder. A test first queues the node's answers,
 * then asks for a quote, then compares the fees that were built, the number of node calls and the
 * quoted figures. Most tests end by checking that no output is still frozen, since a quote must
 * give back whatever its builds claimed.
 */
#include "tarvel/wallet/fee/send_quote.h"

#include <gtest/gtest.h>

#include <limits>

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

std::string answer(const std::string& result) { return ScriptedNode::answer(result); }

constexpr std::uint64_t kAmount = 1'000'000;

// Builds weigh 4096 and the policy's cost_to_weight is 0, so with safety 1.0 the node's suggestion
// equals its fee_per_kb: each rate below is the suggestion for one build. Every build asks
// "estimatefee" twice (its estimate, then the fresh look of the sanity floor).
class QuoteTest : public ::testing::Test {
 protected:
  // Queues each rate twice because an automatic round reads it twice: {5000, 4800} becomes the
  // answers 5000, 5000, 4800, 4800. A quote with a given fee uses up only one of a pair.
  void suggest(const std::vector<std::int64_t>& per_build) {
    std::vector<std::string> results;
    for (const auto rate : per_build) {
      results.push_back(estimate_result(rate));
      results.push_back(estimate_result(rate));
    }
    node_.answer_results("estimatefee", results);
  }
  // The safety factor is fixed at 1.0 so that expected fees can be read straight from the scripted
  // rates; the default of 1.1 would scale them.
  common::Result<RingSendQuote> quote(std::uint64_t fee, std::uint64_t max_auto_fee = 0, std::string_view memo = "") {
    return quote_murok_native_from_wallet_rpc(&client_, wallet_.ref(), wallet_.address(), kAmount, fee, max_auto_fee,
                                              1.0, memo, ops_);
  }
  // The fees in build order, which shows the path the search took and not just where it ended.
  std::vector<std::uint64_t> built_fees() const {
    std::vector<std::uint64_t> fees;
    for (const auto& order : builds_.orders) fees.push_back(order.fee);
    return fees;
  }

  // Members are initialised in the order declared, so the node must come before the client that
  // takes its URL, and the builds before the operations made from them.
  ScriptedNode node_;
  rpcclient::Client client_{node_.url(), "", common::testing::kPatience};
  WalletFixture wallet_{{5'000'000, 7'000'000}, /*v3=*/true};
  ClaimingBuilds builds_;
  WalletBuilds ops_ = builds_.ops();
};

TEST_F(QuoteTest, AutomaticFeeConvergesOnceABuildCoversItsSuggestion) {
  suggest({5000, 4800});
  // The new variable's name is already in scope inside its own initializer, so the fixture's
  // method has to be reached through this->.
  const auto quote = this->quote(0).value();
  EXPECT_EQ(quote.estimated_fee, 5000u);
  EXPECT_EQ(quote.estimated_total, kAmount + 5000);
  EXPECT_EQ(built_fees(), (std::vector<std::uint64_t>{0, 5000}));
  // Two rounds with two questions each.
  EXPECT_EQ(node_.calls("estimatefee"), 4);
  EXPECT_TRUE(wallet_.frozen_gidxs().empty());
}

// The fifth rate is never reached: the search stops after the build at 3000 and quotes the
// suggestion made for it.
TEST_F(QuoteTest, EverRisingSuggestionsStopAtTheFourth) {
  suggest({1000, 2000, 3000, 4000, 5000});
  const auto quote = this->quote(0).value();
  EXPECT_EQ(quote.estimated_fee, 4000u);
  EXPECT_EQ(quote.estimated_total, kAmount + 4000);
  EXPECT_EQ(built_fees(), (std::vector<std::uint64_t>{0, 1000, 2000, 3000}));
  EXPECT_TRUE(wallet_.frozen_gidxs().empty());
}

// The cap of 1 lies below both the given fee of 777 and the scripted rate of 999999, so this quote
// would fail if either were held against it.
TEST_F(QuoteTest, GivenFeeBuildsOnceAsksOnceAndIgnoresTheCap) {
  suggest({999999});
  const auto quote = this->quote(777, 1).value();
  EXPECT_EQ(quote.estimated_fee, 777u);
  EXPECT_EQ(quote.estimated_total, kAmount + 777);
  EXPECT_EQ(quote.vweight, 4096u);
  EXPECT_EQ(built_fees(), (std::vector<std::uint64_t>{777}));
  EXPECT_EQ(node_.calls("estimatefee"), 1);
  EXPECT_TRUE(wallet_.frozen_gidxs().empty());
}

// The wallet holds an output of the largest amount, so that a build can pay a total at the top.
// Past it, a given fee is refused by the build's own sum; an automatic fee that the fourth
// suggestion carries past it, after builds that fit, by the quote's.
TEST_F(QuoteTest, ATotalPastTheLargestAmountIsRefusedNotWrapped) {
  suggest({999999});
  const std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  const WalletFixture top({largest}, /*v3=*/true);
  const auto quote_top = [&](const rpcclient::Client& client, std::uint64_t amount, std::uint64_t fee) {
    return quote_murok_native_from_wallet_rpc(&client, top.ref(), top.address(), amount, fee, 0, 1.0, "", ops_);
  };
  // The sum is exactly the largest 64-bit value, which must still be accepted.
  auto at_the_top = quote_top(client_, largest - 777, 777);
  ASSERT_TRUE(at_the_top) << at_the_top.error().message();
  EXPECT_EQ(at_the_top->estimated_total, largest);
  // One unit more than the case above. The wording "recipients and fee" tells the build's sum
  // apart from the quote's "amount and fee".
  EXPECT_EQ(error_of(quote_top(client_, largest - 776, 777)).message(),
            "amount overflow: recipients and fee exceed 18446744073709551615");

  // Drops the orders of the given-fee quotes above, so that built_fees() below lists the automatic
  // rounds alone.
  builds_.orders.clear();
  ScriptedNode rising;
  rising.answer_results("estimatefee", {estimate_result(1000), estimate_result(1000), estimate_result(2000),
                                        estimate_result(2000), estimate_result(3000), estimate_result(3000),
                                        estimate_result(4000)});
  const rpcclient::Client to_rising(rising.url(), "", common::testing::kPatience);
  // There is room for a fee of 3500. Builds at 0, 1000, 2000 and 3000 all fit, and only the last
  // suggestion of 4000 passes the limit, when with_fee adds it to the amount.
  EXPECT_EQ(error_of(quote_top(to_rising, largest - 3500, 0)).message(),
            "amount overflow: amount and fee exceed 18446744073709551615");
  EXPECT_EQ(built_fees(), (std::vector<std::uint64_t>{0, 1000, 2000, 3000}));
  EXPECT_TRUE(top.frozen_gidxs().empty());
}

// Each case ends the search at a different point after a build has been made. The case with 4000
// and then 6000 under a cap of 5000 shows that the cap is applied to every suggestion, not just
// the first.
TEST_F(QuoteTest, RefusalsLeaveNothingFrozen) {
  const struct {
    const char* name;
    std::vector<std::string> estimates;
    std::uint64_t max_auto_fee;
    std::string error;
  } cases[] = {
      {"zero suggestion", {answer(estimate_result(0))}, 0, "node returned zero auto-fee suggestion"},
      {"cap passed", {answer(estimate_result(5000))}, 4999, "auto fee 5000 exceeds max-auto-fee 4999"},
      {"cap passed on the second build",
       {answer(estimate_result(4000)), answer(estimate_result(4000)), answer(estimate_result(6000))},
       5000,
       "auto fee 6000 exceeds max-auto-fee 5000"},
      {"node refuses the estimate", {ScriptedNode::refusal("estimator down")}, 0, "estimator down"},
  };
  // Every case has its own node and therefore its own answers, while the wallet is shared.
  // Checking for frozen outputs inside the loop ties a leftover to the case that caused it.
  for (const auto& c : cases) {
    ScriptedNode node;
    node.answer_bodies("estimatefee", c.estimates);
    const rpcclient::Client client(node.url(), "", common::testing::kPatience);
    auto quote = quote_murok_native_from_wallet_rpc(&client, wallet_.ref(), wallet_.address(), kAmount, 0,
                                                    c.max_auto_fee, 1.0, "", ops_);
    ASSERT_FALSE(quote) << c.name;
    EXPECT_EQ(quote.error().message(), c.error) << c.name;
    EXPECT_TRUE(wallet_.frozen_gidxs().empty()) << c.name;
  }
}

// The build fails after it has claimed its inputs, so there is something to undo although no
// finished transaction comes back. Both the automatic and the given-fee path must pass the error
// on unchanged, and neither gets as far as asking the node for an estimate.
TEST_F(QuoteTest, AFailedBuildIsReleasedAndItsErrorReturned) {
  suggest({5000});
  builds_.fail_after_claim = [](const ClaimingBuilds::Order&) -> common::Status {
    return common::fail("wallet build lost its claim on an input: gidx=1 is spent");
  };
  EXPECT_EQ(error_of(quote(0)).message(), "wallet build lost its claim on an input: gidx=1 is spent");
  EXPECT_EQ(error_of(quote(300)).message(), "wallet build lost its claim on an input: gidx=1 is spent");
  EXPECT_TRUE(wallet_.frozen_gidxs().empty());
  EXPECT_EQ(node_.calls("estimatefee"), 0);
}

TEST_F(QuoteTest, AFailedFreshEstimateKeepsTheBuildsOwnFee) {
  node_.answer_bodies("estimatefee", {answer(estimate_result(3000)), ScriptedNode::refusal("busy")});
  // After the refusal every call is refused, so the second build's estimate fails.
  EXPECT_EQ(error_of(quote(0)).message(), "busy");
  // The second build at 3000 shows that the refused fresh look did not end the first round: the
  // estimate already in hand was used.
  EXPECT_EQ(built_fees(), (std::vector<std::uint64_t>{0, 3000}));
  EXPECT_TRUE(wallet_.frozen_gidxs().empty());
}

TEST_F(QuoteTest, MissingClientIsRefused) {
  EXPECT_EQ(error_of(quote_murok_native_from_wallet_rpc(nullptr, wallet_.ref(), "x", 1, 0, 0, 1.1, "", ops_)).message(),
            "nil rpc client");
  // The null check comes before any build, so no order is recorded.
  EXPECT_TRUE(builds_.orders.empty());
}

TEST_F(QuoteTest, JsonKeepsFieldOrderAndLeavesOutEmptyFields) {
  suggest({5000, 4800});
  const std::string memo = "caf\xc3\xa9 <order 7>";
  auto quote = this->quote(0, 0, memo).value();
  // Bytes are counted, not characters: "caf" is 3, the accented letter 2 in UTF-8, the space 1 and
  // "<order 7>" 9, which makes 15.
  EXPECT_EQ(quote.memo_bytes, 15);
  EXPECT_EQ(common::to_json(quote).value(),
            R"({"amount":1000000,"estimated_fee":5000,"estimated_total":1005000,"vweight":4096,)"
            R"("base_weight":4096,"ring_cost":133,"input_count":1,"output_count":2,"ring_size":64,)"
            R"("selection_hint":"csprng-weighted-single-input-with-change-padding-cr5f",)"
            R"j("vweight_reason":"base_weight=4096 + ring_cost=133 * cost_to_weight=0 (inputs=1 outputs=2 ring_size=64)",)j"
            R"("memo":"café \u003corder 7\u003e","memo_bytes":15,"memo_max_bytes":240})");
  // Zero fee, total, vweight and memo_bytes are still written; only the fields marked omitempty
  // disappear.
  RingSendQuote bare;
  bare.amount = 9;
  EXPECT_EQ(common::to_json(bare).value(),
            R"({"amount":9,"estimated_fee":0,"estimated_total":0,"vweight":0,"memo_bytes":0,"memo_max_bytes":240})");
}

}  // namespace
}  // namespace tarvel::wallet
