// The list answers of the merchant API over a fixed store, compared byte for byte with the answers
// kept in testdata/list_answers/: how the lists are read and written may change, what they answer
// may not. The store holds a few hundred rows of one merchant (several created in each second, in
// an insertion order that is neither their id order nor their time order, a few without a creation
// time), a transfer in every state with raw transactions and every optional field, and rows of
// another merchant that no answer may show.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/testdata_dir_test_support.h"
#include "tarvel/merchant/routes/merchant_api_test_support.h"
#include "tarvel/merchant/store/payment_intents.h"
#include "tarvel/merchant/store/transfers.h"

namespace tarvel::merchant::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kIntents = 300;
constexpr int kTransfers = 210;
constexpr int kOtherRows = 12;

// An id of `prefix` whose order differs from the insertion order of the `n`th row.
std::string scattered_id(std::string_view prefix, int n) {
  return fmt::format("{}_{:024x}", prefix, (n * 7919 + 13) % 10007);
}

// The creation time of the `n`th row: one of 41 seconds, several rows in each; every 97th row none (none of them a
// pending transfer with a txid, which the transfer list would refresh from the node).
common::Time created(int n) {
  if (n % 97 == 6) return {};
  return kServiceNow - 1h + std::chrono::seconds((n * 37) % 41);
}

PaymentIntent intent_row(std::string_view merchant_id, int n) {
  static constexpr std::array kStates = {"awaiting_payment", "confirmed", "expired", "partially_paid", "underpaid"};
  const std::string_view state = kStates[static_cast<std::size_t>(n) % kStates.size()];
  return PaymentIntent{.id = scattered_id("pi", n),
                       .merchant_id = std::string(merchant_id),
                       .wallet_id = fmt::format("wal_{:024x}", n % 3),
                       .address = fmt::format("tvl1address{:04d}", n),
                       .amount = 1'000'000ULL * static_cast<std::uint64_t>(n + 1),
                       .currency = "TVL",
                       .order_ref = fmt::format("order-{}", n),
                       .metadata_json = n % 4 == 0 ? "" : fmt::format(R"({{"n":{},"note":"<&>"}})", n),
                       .state = std::string(state),
                       .credited_amount = state == "confirmed" ? 1'000'000ULL : 0,
                       .expires_at = n % 5 == 0 ? common::Time{} : created(n) + 1h,
                       .created_at = created(n),
                       .updated_at = created(n) + 5s,
                       .confirmed_at = state == "confirmed" ? created(n) + 60s : common::Time{}};
}

Transfer transfer_row(std::string_view merchant_id, int n) {
  static constexpr std::array kStates = {"queued",    "preparing", "sending", "pending",
                                         "confirmed", "failed",    "canceled"};
  const std::string_view state = kStates[static_cast<std::size_t>(n) % kStates.size()];
  const bool built = state != "queued" && state != "preparing";
  return Transfer{.id = scattered_id("tr", n),
                  .merchant_id = std::string(merchant_id),
                  .wallet_id = fmt::format("wal_{:024x}", n % 3),
                  .to_address = fmt::format("tvl1recipient{:04d}", n),
                  .amount = 500'000ULL * static_cast<std::uint64_t>(n + 1),
                  .fee = built ? 1'000ULL + n : 0,
                  .fee_mode = n % 2 == 0 ? "auto" : "manual",
                  .fee_safety = 1.1 + n % 3 * 0.25,
                  .max_auto_fee = n % 3 == 0 ? 0ULL : 90'000ULL,
                  .idempotency_key = n % 5 == 0 ? "" : fmt::format("order-{}", n),
                  .txid = built ? fmt::format("{:064x}", n + 1) : "",
                  .raw_tx_hex = built ? std::string(200 + n, 'a') : "",
                  .memo = n % 4 == 0 ? "" : "for <order> & co",
                  .vweight = built ? 4'000ULL + n : 0,
                  .state = std::string(state),
                  .last_status = built ? "mempool_v21" : "",
                  .last_error = state == "failed" ? "rejected by node" : "",
                  .client_asserted_to_address = n % 6 == 0 ? fmt::format("tvl1recipient{:04d}", n) : "",
                  .client_asserted_amount = n % 6 == 0 ? 500'000ULL * static_cast<std::uint64_t>(n + 1) : 0,
                  .chain_verified_recipient_amount = n % 12 == 0,
                  .transfer_intent_id = n % 6 == 0 ? scattered_id("ti", n) : "",
                  .transfer_intent_hash = n % 6 == 0 ? fmt::format("{:064x}", n * 3) : "",
                  .privacy_tx_intent_binding = n % 6 == 0 ? "memo-hash" : "",
                  .created_at = created(n),
                  .updated_at = created(n),
                  .confirmed_at = state == "confirmed" ? created(n) + 600s : common::Time{}};
}

std::string golden(std::string_view name) {
  std::ifstream file(std::filesystem::path(TESTDATA_DIR) / "list_answers" / name, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

class ListAnswers : public ApiHarness {
 protected:
  void SetUp() override {
    ApiHarness::SetUp();
    for (const std::string_view merchant_id : {"mrc_golden", "mrc_other"}) {
      const Merchant merchant{.id = std::string(merchant_id),
                              .name = "Shop",
                              .state = "active",
                              .created_at = kServiceNow,
                              .updated_at = kServiceNow};
      ASSERT_TRUE(create_merchant(service_->store(), merchant).has_value());
      const bool ours = merchant_id == "mrc_golden";
      if (ours) key_ = add_api_key(merchant);
      for (int n = 0; n < (ours ? kIntents : kOtherRows); ++n) {
        PaymentIntent intent = intent_row(merchant_id, n);
        if (!ours) intent.id = scattered_id("pi", n + kIntents);
        auto made = create_payment_intent(service_->store(), intent);
        ASSERT_TRUE(made.has_value()) << made.error().message();
      }
      for (int n = 0; n < (ours ? kTransfers : kOtherRows); ++n) {
        Transfer transfer = transfer_row(merchant_id, n);
        if (!ours) {
          transfer.id = scattered_id("tr", n + kTransfers);
          transfer.transfer_intent_id = "";
        }
        auto made = create_transfer(service_->store(), transfer);
        ASSERT_TRUE(made.has_value()) << made.error().message();
      }
    }
  }

  // The answer to GET `path` by the merchant's key, compared with the kept one; on a difference the
  // answer is written beside the test's temporary files for a look.
  void expect_answer(std::string_view path, std::string_view name) {
    const Answer answer = call("GET", std::string(path), {{"X-API-Key", key_}});
    ASSERT_EQ(answer.status, 200u) << answer.body;
    if (answer.body != golden(name)) {
      const auto seen = std::filesystem::path(::testing::TempDir()) / name;
      std::ofstream(seen, std::ios::binary) << answer.body;
      ADD_FAILURE() << path << " answers otherwise than " << name << "; the answer is in " << seen;
    }
  }

  std::string key_;
};

TEST_F(ListAnswers, PaymentIntentsAnswerAsKept) { expect_answer("/api/v1/payment-intents", "payment_intents.json"); }

TEST_F(ListAnswers, TransfersAnswerAsKept) { expect_answer("/api/v1/transfers", "transfers.json"); }

}  // namespace
}  // namespace tarvel::merchant::testing
