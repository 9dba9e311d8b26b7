#include "tarvel/merchant/payments/transfer_quote.h"

#include <gtest/gtest.h>

#include "tarvel/merchant/routes/transfer_test_support.h"
#include "tarvel/merchant/store/transfers.h"
#include "tarvel/wallet/builder/selection.h"

namespace tarvel::merchant {
namespace {

using testing::kTVL;
using wallet::testing::estimate_result;
using wallet::testing::ScriptedNode;

class TransferQuotes : public testing::TransferHarness {
 protected:
  TransferQuote quote(const WalletRecord& record, std::uint64_t amount, std::string_view mode = "auto",
                      std::uint64_t manual_fee = 0, std::uint64_t cap = 0, std::string_view memo = "") {
    auto quoted = quote_transfer(*service_, {.merchant_id = shop_.merchant.id, .wallet_id = record.id,
                                             .to_address = record.address, .amount = amount, .fee_mode = mode,
                                             .manual_fee = manual_fee, .max_auto_fee = cap, .memo = memo});
    EXPECT_TRUE(quoted) << quoted.error().message();
    return quoted.value_or(TransferQuote{});
  }
};

TEST_F(TransferQuotes, RequestErrorsAreTheOnlyErrors) {
  const WalletRecord record = add_wallet({10 * kTVL});
  const struct {
    std::string wallet_id;
    std::string to;
    std::uint64_t amount;
    std::string error;
  } cases[] = {
      {"wal_none", record.address, 1, "wallet not found"},
      {record.id, " \t", 1, "to_address required"},
      {record.id, record.address, 0, "amount required"},
  };
  for (const auto& c : cases) {
    auto quoted = quote_transfer(*service_, {.merchant_id = shop_.merchant.id, .wallet_id = c.wallet_id,
                                             .to_address = c.to, .amount = c.amount});
    ASSERT_FALSE(quoted);
    EXPECT_EQ(quoted.error().message(), c.error);
  }
  EXPECT_TRUE(builds_.orders.empty());
}

// A memo over the limit is reported without a trial build.
TEST_F(TransferQuotes, LongMemoSkipsTheTrial) {
  const WalletRecord record = add_wallet({10 * kTVL});
  const TransferQuote q = quote(record, kTVL, "auto", 0, 0, std::string(241, 'm'));
  EXPECT_FALSE(q.can_send);
  EXPECT_EQ(q.blocking_reason, "memo too long: 241 bytes exceeds max 240");
  EXPECT_EQ(q.status_code, "review_required");
  EXPECT_EQ(q.status_detail, q.blocking_reason);
  EXPECT_TRUE(builds_.orders.empty());
}

// Only an amount above one chunk is split, and only when the balance covers it; an amount far
// beyond the balance is answered without a trial.
TEST_F(TransferQuotes, SplitPlanOnlyForACoveredAmountAboveOneChunk) {
  const WalletRecord record = add_wallet({4'000 * kTVL});
  const struct {
    std::uint64_t amount;
    std::vector<std::uint64_t> plan;
    bool tried;
  } cases[] = {
      {kSplitChunk, {}, true},
      {kSplitChunk + 1, {kSplitChunk, 1}, true},
      {1'000'000'000'000'000'000, {}, false},
  };
  for (const auto& c : cases) {
    builds_.orders.clear();
    const TransferQuote q = quote(record, c.amount);
    EXPECT_EQ(q.split_payment_plan, c.plan) << c.amount;
    EXPECT_EQ(q.split_payment_possible, !c.plan.empty()) << c.amount;
    EXPECT_EQ(!builds_.orders.empty(), c.tried) << c.amount;
  }
  const int estimates = node_.calls("estimatefee");
  const TransferQuote huge = quote(record, 1'000'000'000'000'000'000);
  EXPECT_FALSE(huge.can_send);
  EXPECT_EQ(huge.blocking_reason, "insufficient funds: need=1000000000000000000 have=400000000000");
  EXPECT_EQ(node_.calls("estimatefee"), estimates);
}

// The manual fee reaches the wallet only in mode "manual" (blanks and case aside); the cap only
// outside "auto", so in "auto" a fee above it is reported as an anomaly of a successful trial.
TEST_F(TransferQuotes, FeeModeDecidesWhatTheTrialIsGiven) {
  const WalletRecord record = add_wallet({10 * kTVL});
  const struct {
    const char* mode;
    std::uint64_t cap;
    std::vector<std::uint64_t> built_fees;
    std::uint64_t vweight;  // 0: the trial failed
    const char* status;
  } cases[] = {
      {" Manual ", 0, {700}, 4096, "sendable"},
      {"auto", 400, {0, 500}, 4096, "fee_anomaly"},
      {"capped", 400, {0}, 0, "fee_anomaly"},
  };
  for (const auto& c : cases) {
    builds_.orders.clear();
    const TransferQuote q = quote(record, kTVL, c.mode, 700, c.cap);
    std::vector<std::uint64_t> fees;
    for (const auto& order : builds_.orders) fees.push_back(order.fee);
    EXPECT_EQ(fees, c.built_fees) << c.mode;
    EXPECT_EQ(q.vweight, c.vweight) << c.mode;
    EXPECT_EQ(q.status_code, c.status) << c.mode;
    EXPECT_EQ(q.manual_fee, 700u);
    if (c.cap != 0) {
      EXPECT_EQ(q.blocking_reason, "auto fee 500 exceeds max-auto-fee 400") << c.mode;
    }
  }
  EXPECT_TRUE(fixture().frozen_gidxs().empty());
}

// The weight cap is the default without an estimate (and no sanity check then), the node's cap with
// one, also when that is 0. A fee 20 times the merchant's usual one falls back to the relay floor.
TEST_F(TransferQuotes, WeightCapAndSanityFollowTheEstimate) {
  const WalletRecord record = add_wallet({10 * kTVL});
  ASSERT_TRUE(create_transfer(service_->store(), {.id = "tr_paid", .merchant_id = shop_.merchant.id,
                                                  .wallet_id = record.id, .to_address = record.address, .amount = 5,
                                                  .fee = 100, .state = "confirmed"}));
  const std::string inflated = estimate_result(50'000);
  const struct {
    const char* name;
    std::vector<std::string> bodies;  // "estimatefee": the quote's own, then the trial's
    std::uint64_t max_vweight;
    bool fallback;
  } cases[] = {
      {"no estimate", {ScriptedNode::refusal("busy"), ScriptedNode::answer(inflated)}, kDefaultHardVWeight, false},
      {"a cap of 0", {ScriptedNode::answer(inflated)}, 0, true},
      {"the node's cap", {ScriptedNode::answer(estimate_result(50'000, 0, 9'000))}, 9'000, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> script(static_cast<std::size_t>(node_.calls("estimatefee")), "");
    script.insert(script.end(), c.bodies.begin(), c.bodies.end());
    node_.answer_bodies("estimatefee", script);
    const TransferQuote q = quote(record, kTVL, "auto");
    EXPECT_EQ(q.policy_max_vweight, c.max_vweight) << c.name;
    EXPECT_EQ(q.estimatefee_raw.has_value(), c.name != std::string("no estimate")) << c.name;
    EXPECT_EQ(q.fee_fallback_applied, c.fallback) << c.name;
    EXPECT_EQ(q.estimated_fee, c.fallback ? 4096u : 50'000u) << c.name;
    EXPECT_TRUE(q.policy_vweight_error.empty()) << c.name;
    EXPECT_TRUE(q.can_send) << c.name;
  }
}

// A running preparation of the wallet blocks only a quote that could not send anyway.
TEST_F(TransferQuotes, RunningPreparationOnlyNamesItselfWhenBlocked) {
  const WalletRecord record = add_wallet({10 * kTVL});
  const Transfer running{.id = "tr_running", .merchant_id = shop_.merchant.id, .wallet_id = record.id,
                         .to_address = record.address, .amount = 5, .fee_mode = "auto", .state = "preparing",
                         .created_at = clock_.now(), .updated_at = clock_.now()};
  ASSERT_TRUE(create_transfer(service_->store(), running));
  const TransferQuote sendable = quote(record, kTVL);
  EXPECT_EQ(sendable.status_code, "sendable");
  const TransferQuote blocked = quote(record, 20 * kTVL);
  EXPECT_FALSE(blocked.can_send);
  EXPECT_EQ(blocked.status_code, "preparing");
  EXPECT_EQ(blocked.blocking_reason,
            "wallet has an active automatic preparation in progress (tr_running); quote will refresh automatically "
            "and the original transfer will continue after preparation confirms");
  EXPECT_FALSE(blocked.auto_preparation_possible);
}

// A trial refused by the weight policy plans a preparation of as many inputs as fit under the cap
// with a margin: 12 inputs at 30,000,000 over a cap of 25,000,000 give 8, 10 inputs give 7. The
// trial pays from the one output that covers the amount (gidx 13), which then leaves the wallet (its
// block left the chain): no preparation is planned while an output covers the amount on its own.
TEST_F(TransferQuotes, WeightRefusalPlansAPreparationSizedByTheCap) {
  const struct {
    int inputs;
    int planned;
  } cases[] = {{12, 8}, {10, 7}};
  for (const auto& c : cases) {
    std::vector<std::uint64_t> outputs(12, 10 * kTVL);
    outputs.push_back(120 * kTVL);
    const WalletRecord record = add_wallet(outputs);
    // "policy_vweight: tx vweight too high (vweight=30000000 max=25000000 inputs=<n> strategy=x)"
    const common::Error refusal = wallet::policy_vweight_too_high(
        {.vweight = 30'000'000, .max = 25'000'000, .inputs = static_cast<std::uint64_t>(c.inputs)},
        wallet::VWeightWording::with_strategy, "x");
    bool first = true;
    builds_.fail_after_claim = [&](const wallet::testing::ClaimingBuilds::Order&) -> common::Status {
      if (!std::exchange(first, false)) return {};
      fixture_of(record).drop(13);
      return std::unexpected(refusal);
    };
    builds_.orders.clear();
    const TransferQuote q = quote(record, 115 * kTVL);
    EXPECT_EQ(q.policy_vweight_error, "policy_vweight: tx vweight exceeds hard cap");
    EXPECT_EQ(q.input_count, c.inputs);
    ASSERT_TRUE(q.auto_preparation_plan) << c.inputs;
    // The planner's widest candidate merges as many outputs as it was allowed.
    std::size_t widest = 0;
    for (const auto& order : builds_.orders) widest = std::max(widest, order.selected.size());
    EXPECT_EQ(widest, static_cast<std::size_t>(c.planned));
    EXPECT_TRUE(q.auto_preparation_possible);
    EXPECT_EQ(q.estimated_workflow_total, 115 * kTVL + q.estimated_workflow_fee);
    EXPECT_EQ(q.status_code, "policy_blocked");
    EXPECT_EQ(q.status_title, "可發送（自動準備）");
    EXPECT_TRUE(fixtures_.back()->frozen_gidxs().empty());
  }
}

// A trial refused for a shortfall gives the quote the shortfall's figures, the same words made
// elsewhere give none; a trial that found nothing to spend reads as a wallet still syncing.
TEST_F(TransferQuotes, TrialRefusalsAreReadByTheirFigures) {
  const WalletRecord record = add_wallet({10 * kTVL});
  const struct {
    const char* name;
    common::Error refusal;
    std::uint64_t need;
    std::uint64_t have;
    const char* status;
  } cases[] = {
      {"shortfall", wallet::insufficient_funds(12 * kTVL, 3 * kTVL), 12 * kTVL, 3 * kTVL, "review_required"},
      {"its words alone", common::Error("insufficient funds: need=12 have=3"), 0, 10 * kTVL, "review_required"},
      {"nothing to spend", common::Error::wrap("select", wallet::kNoSpendableOutputsError), 0, 10 * kTVL, "syncing"},
      {"its words alone", common::Error("select: no spendable outputs"), 0, 10 * kTVL, "review_required"},
  };
  for (const auto& c : cases) {
    builds_.fail_after_claim = [&](const wallet::testing::ClaimingBuilds::Order&) -> common::Status {
      return std::unexpected(c.refusal);
    };
    const TransferQuote q = quote(record, kTVL);
    EXPECT_FALSE(q.can_send) << c.name;
    EXPECT_TRUE(q.raw_error.ends_with(c.refusal.message())) << c.name << ": " << q.raw_error;
    EXPECT_EQ(q.need, c.need) << c.name;
    EXPECT_EQ(q.have, c.have) << c.name;
    EXPECT_EQ(q.status_code, c.status) << c.name;
  }
}

// A fee near 2^64 makes the total saturate instead of wrapping to a small, covered figure.
TEST_F(TransferQuotes, TotalsSaturate) {
  const WalletRecord record = add_wallet({10 * kTVL});
  builds_.fail_after_claim = [](const wallet::testing::ClaimingBuilds::Order&) -> common::Status {
    return std::unexpected(wallet::auto_fee_exceeds_cap(UINT64_MAX, 1));
  };
  const TransferQuote q = quote(record, 10, "capped", 0, 1);
  EXPECT_EQ(q.estimated_fee, UINT64_MAX);
  EXPECT_EQ(q.estimated_total, UINT64_MAX);
  EXPECT_EQ(q.need, UINT64_MAX);
  EXPECT_FALSE(q.can_send);
}

// The status rows in their order of precedence, on hand-made quotes.
TEST(QuoteStatus, FirstMatchingRowDecides) {
  const struct {
    const char* name;
    TransferQuote quote;
    const char* code;
    const char* detail;
  } cases[] = {
      {"preparing beats sendable",
       {.can_send = true,
        .raw_error = "wallet has an Active Auto-Preparation",
        .obstacle = QuoteObstacle::running_preparation},
       "preparing",
       "wallet has an Active Auto-Preparation"},
      {"sendable", {.can_send = true, .input_count = 2}, "sendable", "目前 quote 通過，可用 2 個 inputs 組出這筆交易。"},
      {"frozen beats weight",
       {.frozen_outputs = 1, .policy_vweight_error = "x"},
       "frozen_outputs",
       "這顆 wallet 還有 pending 或 frozen inputs；等上一筆收斂並 refresh 後再送。"},
      {"weight without inputs",
       {.vweight = 30, .policy_max_vweight = 20, .policy_vweight_error = "policy_vweight: tx vweight exceeds hard cap"},
       "policy_blocked",
       "這不是餘額不足，而是交易 vweight=30 超過上限 20。 提高手續費不能繞過 max vweight policy；要先把 inputs / vweight "
       "降下來。"},
      {"fee over cap",
       {.max_auto_fee = 10, .estimated_fee = 11, .fee_may_shrink_after_preparation = true},
       "fee_anomaly",
       "目前 auto-fee=11 已超過 max-auto-fee=10。 你可以接受目前費用立即送出，或等待錢包結構自動優化後再送，以爭取更低 "
       "fee。"},
      {"balance without spendable outputs", {.balance_available = 5, .raw_error = "x"}, "syncing",
       "wallet 有餘額，但可花 outputs 尚未收斂完成；請等待 autosync / refresh。"},
      {"no spendable outputs",
       {.raw_error = "no spendable outputs", .obstacle = QuoteObstacle::no_spendable_outputs},
       "syncing",
       "wallet 有餘額，但可花 outputs 尚未收斂完成；請等待 autosync / refresh。"},
      {"nothing known", {}, "review_required", "請先查看 quote / fee diagnostics。"},
  };
  for (auto c : cases) {
    apply_quote_status(c.quote);
    EXPECT_EQ(c.quote.status_code, c.code) << c.name;
    EXPECT_EQ(c.quote.status_detail, c.detail) << c.name;
  }
}

}  // namespace
}  // namespace tarvel::merchant
