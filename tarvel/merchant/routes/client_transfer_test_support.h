#pragma once
// Tests only: the merchant service behind its whole chain with a scripted node, a registered shop
// with a client-held wallet record, and the events and intents read back from the store.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tarvel/merchant/payments/client_transfer_intents.h"
#include "tarvel/merchant/routes/merchant_api_test_support.h"
#include "tarvel/merchant/store/merchants.h"
#include "tarvel/merchant/store/transfer_intents.h"
#include "tarvel/wallet/fee/fee_test_support.h"

namespace tarvel::merchant::testing {

inline constexpr std::uint64_t kFeeCap = 150'000'000;
inline constexpr std::string_view kRecipient = "tvlr1recipient";

class ClientTransferTest : public ApiHarness {
 protected:
  void SetUp() override {
    start(config_with_cap(kFeeCap));
    shop_ = register_shop();
    wallet_ = add_wallet(shop_.merchant);
  }

  // The harness's configuration on the scripted node, with this default fee cap.
  Config config_with_cap(std::uint64_t default_max_auto_fee) {
    Config config = ApiHarness::config();
    config.rpc_url = node_.url();
    config.default_max_auto_fee = default_max_auto_fee;
    config.default_fee_safety = 1.25;
    return config;
  }

  WalletRecord add_wallet(const Merchant& merchant) {
    WalletRecord record{.id = new_id("wal"), .merchant_id = merchant.id, .label = "till",
                        .address = "tvlr1TillAddress", .kind = "non_custodial", .state = "waiting_for_unlock",
                        .created_at = clock_.now(), .updated_at = clock_.now()};
    EXPECT_TRUE(create_wallet(service_->store(), record).has_value());
    return record;
  }

  TransferIntent make_intent(std::uint64_t amount = 1500, std::string memo = "rent", std::uint64_t max_auto_fee = 0) {
    auto intent = create_client_transfer_intent(
        *service_, shop_.merchant.id,
        {.wallet_id = wallet_.id, .to_address = std::string(kRecipient), .amount = amount, .memo = std::move(memo),
         .max_auto_fee = max_auto_fee});
    EXPECT_TRUE(intent.has_value()) << intent.error().message();
    return intent.value_or(TransferIntent{});
  }

  // What a client states about the transfer its intent approved.
  static ClientTransferSubmission matching(const TransferIntent& intent) {
    return {.wallet_id = intent.wallet_id, .to_address = intent.to_address, .amount = intent.amount,
            .memo = intent.memo, .transfer_intent_id = intent.id, .transfer_intent_hash = intent.intent_hash};
  }

  std::string intent_state(const std::string& id) {
    auto intent = get_transfer_intent(service_->store(), id);
    return intent && *intent ? (*intent)->state : "<none>";
  }

  // The types of the merchant's events about `object_id`, oldest first.
  std::vector<std::string> event_types(const std::string& object_id) {
    SQLite::Statement query(raw(), "SELECT type FROM events WHERE object_id = ?1 ORDER BY rowid");
    query.bind(1, object_id);
    std::vector<std::string> types;
    while (query.executeStep()) types.push_back(query.getColumn(0).getString());
    return types;
  }
  std::int64_t count(const std::string& table) {
    return raw().execAndGet("SELECT COUNT(1) FROM " + table).getInt64();
  }

  wallet::testing::ScriptedNode node_;
  Registered shop_;
  WalletRecord wallet_;
};

}  // namespace tarvel::merchant::testing
