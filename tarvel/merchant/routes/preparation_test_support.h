#pragma once
// Tests only: the merchant service over a real wallet directory whose sends are built by
// ClaimingBuilds (inputs claimed and tracked like the wallet's own builds, no proof) and broadcast
// to a scripted node, for the preparation, advance and maintenance tests. Every build weighs 4096
// and the node asks 100 per 4096, so every automatic fee is 100. Final builds (those choosing their
// own input) choose as a send does, so they need an output that covers the transfer, and can be
// made to fail with a given error.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/hex.h"
#include "tarvel/merchant/payments/preparation_workflow.h"
#include "tarvel/merchant/routes/merchant_api_test_support.h"
#include "tarvel/merchant/store/merchants.h"
#include "tarvel/merchant/store/transfers.h"
#include "tarvel/merchant/store/workflow_jobs.h"
#include "tarvel/wallet/fee/fee_test_support.h"

namespace tarvel::merchant::testing {

// A policy refusal of a transfer of ten inputs: a stage of seven is asked for.
inline constexpr wallet::PolicyVWeight kTenInputPolicy{.vweight = 30'000'000, .max = 25'000'000, .inputs = 10};
// Its error as the wallet's build makes it: "policy_vweight: tx vweight too high (vweight=30000000
// max=25000000 inputs=10 strategy=test)".
inline common::Error ten_input_policy_error() {
  return wallet::policy_vweight_too_high(kTenInputPolicy, wallet::VWeightWording::with_strategy, "test");
}

inline std::string tx_status(std::string_view location, std::string_view extra = "") {
  return fmt::format(R"({{"state":"x","location":"{}","txid":"ab"{}}})", location, extra);
}

class PreparationHarness : public ApiHarness {
 protected:
  explicit PreparationHarness(std::vector<std::uint64_t> amounts = std::vector<std::uint64_t>(8, 1'000'000))
      : wallet_(amounts, /*v3=*/true) {}

  void SetUp() override {
    node_.answer_results("estimatefee", {wallet::testing::estimate_result(100)});
    node_.answer_results("getmuroknativeoutcount", {R"({"out_count":0,"tip_height":0,"best_blockhash":""})"});
    node_.answer_results("sendrawmuroknativetransaction", {R"({"accepted":true,"state":"pending","txid":"ab"})"});
    node_.answer_results("gettxstatus", {tx_status("mempool_v21")});
    builds_.fail_after_claim = [this](const wallet::testing::ClaimingBuilds::Order& order) -> common::Status {
      if (!order.selected.empty() || !final_build_error_) return {};
      if (const auto cover = std::exchange(final_cover_, std::nullopt)) wallet_.drop(*cover);
      return std::unexpected(*final_build_error_);
    };
    Config config = ApiHarness::config();
    config.rpc_url = node_.url();
    config.default_max_auto_fee = 5'000'000;
    start(std::move(config));
    shop_ = register_shop();
    record_ = WalletRecord{.id = "wal_1", .merchant_id = shop_.merchant.id, .label = "till",
                           .wallet_dir = wallet_.ref().dir.string(), .address = wallet_.address(),
                           .kind = "payment_intent", .state = "active", .created_at = clock_.now(),
                           .updated_at = clock_.now()};
    ASSERT_TRUE(create_wallet(service_->store(), record_).has_value());
  }

  void start(Config config) override {
    ApiHarness::start(std::move(config));
    service_->set_wallet_builds(builds_.ops());
  }

  // An output of 3 TVL joins the wallet, as one received would: the final transfer of 2.5 TVL can
  // choose it. No stage is planned while it is spendable (it reaches every size a stage aims at on
  // its own), so once a final that chose it is refused with final_build_error_ it leaves the wallet
  // (its block left the chain), and the next stage is planned as it would be without it.
  void cover_the_final() { final_cover_ = wallet_.receive(300'000'000); }

  // A transfer of 2.5 TVL from the wallet, not yet stored.
  Transfer new_transfer(std::string id = "tr_prep") const {
    return Transfer{.id = std::move(id), .merchant_id = shop_.merchant.id, .wallet_id = record_.id,
                    .to_address = wallet_.address(), .amount = 250'000'000, .fee_mode = "auto", .fee_safety = 1.0,
                    .max_auto_fee = 5'000'000, .state = "queued", .created_at = clock_.now(),
                    .updated_at = clock_.now()};
  }

  // The transfer stored "preparing" with `workflow` in its job row, created `age` seconds ago.
  Transfer preparing(PreparationWorkflow workflow, std::string id = "tr_prep", std::int64_t age = 0) {
    Transfer t = new_transfer(std::move(id));
    t.state = "preparing";
    t.created_at = t.updated_at = common::Time::from_unix(clock_.now().unix_seconds() - age);
    EXPECT_TRUE(create_transfer(service_->store(), t).has_value());
    const std::string json = encode_preparation_workflow(workflow).value();
    EXPECT_TRUE(record_preparation_job(service_->store(), {.merchant_id = t.merchant_id, .wallet_id = t.wallet_id,
                                                           .transfer_id = t.id, .state = "preparing",
                                                           .workflow_json = json}));
    return t;
  }

  // The workflow of a transfer of 2.5 TVL whose stage `stage` was sent `age` seconds ago.
  PreparationWorkflow workflow(std::string txid, std::int64_t age, std::int64_t retries = 0) const {
    return {.version = std::string(kTransferWorkflowVersion), .final_to_address = wallet_.address(),
            .final_amount = 250'000'000, .fee_mode = "auto", .fee_safety = 1.0, .max_auto_fee = 5'000'000,
            .stage = 1, .last_preparation_txid = std::move(txid), .last_preparation_fee = 100,
            .last_preparation_vweight = 4096, .last_preparation_inputs = 2,
            .last_preparation_sent_at = clock_.now().unix_seconds() - age, .stage_retry_count = retries,
            .max_preparation_fee = 5'000'000, .max_workflow_fee = 10'000'000};
  }

  Transfer stored(std::string_view id) {
    auto t = get_transfer(service_->store(), id);
    EXPECT_TRUE(t && *t) << id;
    return t && *t ? **t : Transfer{};
  }
  PreparationWorkflow stored_workflow(std::string_view transfer_id) {
    return unmarshal_preparation_workflow(latest_preparation_workflow(service_->store(), transfer_id).value_or(""))
        .value_or(PreparationWorkflow{});
  }

  // The types of the merchant's transfer events, oldest first.
  std::vector<std::string> transfer_events() {
    std::vector<std::string> types;
    SQLite::Statement query(raw(), "SELECT type FROM events WHERE merchant_id = ?1 AND type LIKE 'transfer.%' "
                                   "ORDER BY rowid");
    query.bind(1, shop_.merchant.id);
    while (query.executeStep()) types.push_back(query.getColumn(0).getString());
    return types;
  }

  std::vector<wallet::SentTransaction> journal() { return wallet_.open().store->list_sent_transactions(0).value(); }
  std::optional<wallet::SentTransaction> journal_entry(std::string_view key) {
    for (auto& entry : journal()) {
      if (entry.idempotency_key == key) return entry;
    }
    return std::nullopt;
  }
  // The journal's keys, sorted (entries written in one second have no order).
  std::vector<std::string> journal_keys() {
    std::vector<std::string> keys;
    for (const auto& entry : journal()) keys.push_back(entry.idempotency_key);
    std::ranges::sort(keys);
    return keys;
  }
  std::size_t tracked_inputs(const wallet::Hash32& txid) {
    return wallet_.open().store->list_tracked_inputs(txid).value().size();
  }

  wallet::testing::ScriptedNode node_;
  wallet::testing::WalletFixture wallet_;
  wallet::testing::ClaimingBuilds builds_;
  std::optional<common::Error> final_build_error_;  // set: every final build fails with it
  std::optional<std::uint64_t> final_cover_;         // the gidx of cover_the_final()'s output, until dropped
  Registered shop_;
  WalletRecord record_;
};

}  // namespace tarvel::merchant::testing
