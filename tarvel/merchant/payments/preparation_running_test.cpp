/*
 * Checks which preparing transfer is picked for a wallet and how the note about it is worded. Rows
 * and jobs are written straight to the store, so no stage is planned or sent, and ages are counted
 * from the fixture's clock, which makes the expected texts exact.
 */
#include "tarvel/merchant/payments/preparation_running.h"

#include <gtest/gtest.h>

#include "tarvel/merchant/payments/preparation_workflow.h"
#include "tarvel/merchant/routes/service_test_support.h"
#include "tarvel/merchant/store/transfers.h"
#include "tarvel/merchant/store/workflow_jobs.h"

namespace tarvel::merchant {
namespace {

class RunningPreparation : public testing::ServiceTest {
 protected:
  // A transfer of the merchant stored in `state`, created `age` seconds ago (newer ones list first).
  Transfer add_transfer(std::string id, std::string_view wallet_id, std::string_view state, std::int64_t age,
                        std::string merchant_id = "mrc_shop") {
    // A larger age means an older row: 50 lies before 10, so the listing order comes from these
    // times and not from the order of insertion.
    const common::Time at = common::Time::from_unix(clock_.now().unix_seconds() - age);
    Transfer t{.id = std::move(id), .merchant_id = std::move(merchant_id), .wallet_id = std::string(wallet_id),
               .to_address = "tvl1dest", .amount = 1000, .fee_mode = "auto", .fee_safety = 1,
               .state = std::string(state), .created_at = at, .updated_at = at};
    EXPECT_TRUE(create_transfer(service_->store(), t).has_value()) << t.id;
    return t;
  }

  // Reduces the lookup to an id. A failed lookup also comes back as nullopt, but it has failed the
  // test by then, so it cannot pass for "no preparation".
  std::optional<std::string> active(std::string_view wallet_id, std::string_view excluded = "") {
    auto found = active_preparing_transfer_for_wallet(service_->store(), "mrc_shop", wallet_id, excluded);
    EXPECT_TRUE(found) << found.error().message();
    return found && *found ? std::optional((*found)->id) : std::nullopt;
  }
};

TEST_F(RunningPreparation, TheNewestPreparingTransferOfTheWalletIsFound) {
  add_merchant();
  add_transfer("tr_old", "wal_1", "preparing", 50);
  add_transfer("tr_new", "wal_1", "preparing", 10);
  add_transfer("tr_sent", "wal_1", "pending", 1);
  add_transfer("tr_other_wallet", "wal_2", "sending", 5);
  // tr_sent is newer still but "pending", so the state has to be checked as well as the age. With
  // tr_new excluded the search goes on to tr_old, and wal_2 has only a "sending" transfer, which
  // is no preparation.
  EXPECT_EQ(active("wal_1"), "tr_new");
  EXPECT_EQ(active("wal_1", "tr_new"), "tr_old");
  EXPECT_EQ(active("wal_2"), std::nullopt);
  EXPECT_EQ(active("WAL_1"), std::nullopt) << "wallet ids compare exactly";
}

TEST_F(RunningPreparation, TheNoteShowsTheWorkflowWhenItCanBeRead) {
  add_merchant();
  const Transfer running = add_transfer("tr_prep", "wal_1", "preparing", 0);
  // No job row exists yet and the transfer carries no text, so the short wording is due.
  EXPECT_EQ(running_preparation_note(*service_, running),
            "wallet has an active automatic preparation in progress (tr_prep); quote will refresh automatically "
            "and the original transfer will continue after preparation confirms");

  // The txid has leading spaces to show that it is trimmed before being cut to twelve characters.
  PreparationWorkflow workflow{.version = std::string(kTransferWorkflowVersion),
                               .stage = 2,
                               .last_preparation_txid = "  " + std::string(60, 'c') + "dddd",
                               .last_preparation_sent_at = clock_.now().unix_seconds() - 90};
  const std::string json = encode_preparation_workflow(workflow).value();
  ASSERT_TRUE(record_preparation_job(service_->store(), {.merchant_id = "mrc_shop", .wallet_id = "wal_1",
                                                         .transfer_id = "tr_prep", .state = "preparing",
                                                         .workflow_json = json}));
  const std::string expected =
      "wallet has an active automatic preparation in progress (tr_prep, stage=2, last_tx=cccccccccccc, age=1m30s); "
      "quote refresh and original transfer retry are automatic";
  // `running` is the same copy as before and still has no text; only the new job row changes the
  // note.
  EXPECT_EQ(running_preparation_note(*service_, running), expected) << "read from the job row";

  // The transfer's own text wins over the row.
  Transfer carrying = running;
  // Stage 3 differs from the row's 2, so the number in the note tells which of the two texts was
  // read.
  workflow.stage = 3;
  workflow.last_preparation_sent_at = 0;
  carrying.workflow_json = encode_preparation_workflow(workflow).value();
  EXPECT_EQ(running_preparation_note(*service_, carrying),
            "wallet has an active automatic preparation in progress (tr_prep, stage=3, last_tx=cccccccccccc, age=0s); "
            "quote refresh and original transfer retry are automatic");
}

}  // namespace
}  // namespace tarvel::merchant
