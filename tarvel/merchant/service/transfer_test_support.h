#pragma once
// Tests only: the merchant service over a scripted node with a real wallet directory whose send
// builds claim and track outputs without proving, a registered merchant with a wallet record of
// that directory, and readers of the rows and events an outgoing transfer leaves behind.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/service/merchant_api_test_support.h"
#include "tarvel/merchant/store/merchants.h"
#include "tarvel/merchant/store/transfers.h"
#include "tarvel/wallet/fee/fee_test_support.h"

namespace tarvel::merchant::testing {

inline constexpr std::uint64_t kTVL = 100'000'000;

// A node answer to "gettxstatus" at `location` ("" for a transaction it does not know).
inline std::string tx_status_result(std::string_view location, std::string_view reason = "") {
  const std::string state = location == "mempool_v21" ? "pending"
                            : location == "rejected"  ? "rejected"
                            : location.empty()        ? "not_found"
                                                      : "confirmed";
  return fmt::format(R"({{"state":"{}","location":"{}","txid":"","reason":"{}"}})", state, location, reason);
}

class TransferHarness : public ApiHarness {
 protected:
  void SetUp() override {
    node_.answer_results("estimatefee", {wallet::testing::estimate_result(500)});
    node_.answer_results("sendrawmuroknativetransaction", {R"({"accepted":true,"state":"accepted","txid":"","wtxid":""})"});
    node_.answer_results("gettxstatus", {tx_status_result("mempool_v21")});
    node_.answer_results("getmuroknativeoutcount", {R"({"out_count":0,"tip_height":0,"best_blockhash":""})"});
    start(transfer_config());
    shop_ = register_shop();
  }

  Config transfer_config() {
    Config config = ApiHarness::config();
    config.rpc_url = node_.url();
    config.default_fee_safety = 1.0;
    return config;
  }

  void start(Config config) override {
    ApiHarness::start(std::move(config));
    service_->set_wallet_builds(ops_);
  }

  // A wallet directory with outputs of these amounts, and its record in the shop.
  WalletRecord add_wallet(const std::vector<std::uint64_t>& amounts) {
    fixtures_.push_back(std::make_unique<wallet::testing::WalletFixture>(amounts, /*v3=*/true));
    WalletRecord record{.id = new_id("wal"), .merchant_id = shop_.merchant.id, .label = "till",
                        .wallet_dir = fixtures_.back()->ref().dir.string(), .address = fixtures_.back()->address(),
                        .kind = "non_custodial", .state = "active", .created_at = clock_.now(),
                        .updated_at = clock_.now()};
    EXPECT_TRUE(create_wallet(service_->store(), record).has_value());
    return record;
  }
  const wallet::testing::WalletFixture& fixture(std::size_t i = 0) const { return *fixtures_.at(i); }

  // Answers the next calls of `method` with these results in turn (the last one repeating), after
  // the calls already made.
  void answer_next(const std::string& method, const std::vector<std::string>& results) {
    std::vector<std::string> script(static_cast<std::size_t>(node_.calls(method)), "null");
    script.insert(script.end(), results.begin(), results.end());
    node_.answer_results(method, script);
  }

  std::optional<Transfer> stored(const std::string& id) {
    auto transfer = get_transfer(service_->store(), id);
    EXPECT_TRUE(transfer.has_value());
    return transfer ? *transfer : std::nullopt;
  }

  // The types of the events about `object_id`, oldest first.
  std::vector<std::string> event_types(const std::string& object_id) {
    SQLite::Statement query(raw(), "SELECT type FROM events WHERE object_id = ? ORDER BY rowid");
    query.bind(1, object_id);
    std::vector<std::string> types;
    while (query.executeStep()) types.push_back(query.getColumn(0).getString());
    return types;
  }

  // The reservation states of a transfer, in insertion order.
  std::vector<std::string> reservation_states(const std::string& transfer_id) {
    SQLite::Statement query(raw(), "SELECT state FROM input_reservations WHERE transfer_id = ? ORDER BY rowid");
    query.bind(1, transfer_id);
    std::vector<std::string> states;
    while (query.executeStep()) states.push_back(query.getColumn(0).getString());
    return states;
  }
  std::int64_t count(const std::string& sql) { return raw().execAndGet(sql).getInt64(); }

  wallet::testing::ScriptedNode node_;
  wallet::testing::ClaimingBuilds builds_;
  wallet::WalletBuilds ops_ = builds_.ops();
  Registered shop_;
  std::vector<std::unique_ptr<wallet::testing::WalletFixture>> fixtures_;
};

}  // namespace tarvel::merchant::testing
