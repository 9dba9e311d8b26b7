// The store's changes of more than one row apply whole or not at all: a failure of a later
// statement (a trigger here, a full disk or a lost lock in service) leaves nothing of the change
// behind and is reported.

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "tarvel/merchant/store/input_reservations.h"
#include "tarvel/merchant/store/payment_credits.h"
#include "tarvel/merchant/store/split_plans.h"
#include "tarvel/merchant/store/store_test_support.h"
#include "tarvel/merchant/store/transfers.h"
#include "tarvel/merchant/store/workflow_jobs.h"

namespace tarvel::merchant {
namespace {

// The txid and the key image repeat the low byte of gidx, so outputs 1 and 2 differ in both and
// cannot collide with each other.
wallet::OwnedOutput output(std::uint64_t gidx, std::uint64_t amount) {
  wallet::OwnedOutput o;
  o.gidx = gidx;
  o.amount = amount;
  o.txid.fill(static_cast<std::uint8_t>(gidx));
  o.key_image.assign(2, static_cast<std::uint8_t>(gidx));
  return o;
}

const PaymentIntent kIntent{.id = "pi_1", .merchant_id = "mrc_a", .wallet_id = "wal_1", .address = "tvlr1pay",
                            .amount = 5000, .state = "awaiting_payment"};

// Drops the value and keeps the error, so that calls with different result types fit the one
// signature of Change::run.
common::Status status_of(const auto& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

class AtomicChanges : public testing::StoreTest {};

// Each change runs with a trigger that refuses one of its later statements. The change must report
// the trigger's message, and its trace query must then count 0 rows.
TEST_F(AtomicChanges, AFailedLaterStatementLeavesNothingOfTheChange) {
  struct Change {
    const char* name;
    const char* refused;  // the trigger body's target: the second statement of the change
    std::function<common::Status(Db)> run;
    const char* trace;  // counts what the change would have left
  };
  const std::vector<wallet::OwnedOutput> outputs = {output(1, 700), output(2, 900)};
  // The chunks add up to the 750 passed as the plan's total.
  const std::vector<std::uint64_t> chunks = {300, 300, 150};
  const std::vector<Change> changes = {
      {"a split plan with its children", "BEFORE INSERT ON transfer_split_children WHEN NEW.sequence_no = 2",
       [&](Db db) { return status_of(record_transfer_split_plan(db, "mrc_a", "tr_p", 750, chunks)); },
       "SELECT (SELECT COUNT(*) FROM transfer_groups) + (SELECT COUNT(*) FROM transfer_split_children)"},
      {"the reservations of one build", "BEFORE INSERT ON input_reservations WHEN NEW.gidx = 2",
       [&](Db db) {
         // The trigger refuses only gidx 2, so the reservation of output 1 is accepted by itself
         // and has to be undone.
         return status_of(create_output_reservations(db, "wal_1", "tr_1", "att_1", "tx_1", outputs, {}));
       },
       "SELECT COUNT(*) FROM input_reservations"},
      {"wallet-level credits with their reconciliation", "BEFORE INSERT ON payment_reconciliations",
       [&](Db db) { return status_of(record_payment_output_credits(db, &kIntent, outputs)); },
       "SELECT (SELECT COUNT(*) FROM payment_credits) + (SELECT COUNT(*) FROM payment_intent_events)"},
      {"a scanner's report with its credit", "BEFORE INSERT ON payment_credits",
       [&](Db db) -> common::Status {
         // This call reports failure in a field of its result rather than as an error result, so
         // the field is turned into a status here.
         const AddressLevelCredit credit = record_address_level_payment_output(
             db, &kIntent, {.receive_address = "tvlr1pay", .txid = "ab12", .gidx = 4, .amount = 900});
         if (credit.error) return std::unexpected(*credit.error);
         return {};
       },
       "SELECT (SELECT COUNT(*) FROM payment_scanner_outputs) + (SELECT COUNT(*) FROM payment_reconciliations)"},
      {"a workflow move with its preparation jobs", "BEFORE UPDATE ON wallet_preparation_jobs",
       [&](Db db) -> common::Status {
         // The transfer and its job are set up first because a row trigger fires only for rows
         // that exist: without the job, the UPDATE would touch nothing and the change would
         // succeed. Both inserts pass the UPDATE trigger and stay, so the trace counts only
         // transfers that left 'preparing'.
         if (auto made = create_transfer(db, {.id = "tr_prep", .merchant_id = "mrc_a", .wallet_id = "wal_1",
                                              .to_address = "tvlr1x", .amount = 5, .state = "preparing"});
             !made) {
           return made;
         }
         if (auto job = record_preparation_job(db, {.merchant_id = "mrc_a", .wallet_id = "wal_1",
                                                    .transfer_id = "tr_prep", .state = "preparing"});
             !job) {
           return job;
         }
         return update_transfer_workflow(db, "tr_prep", "failed", "final-send-failed", "x", "");
       },
       "SELECT COUNT(*) FROM transfers WHERE state <> 'preparing'"},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // RAISE(ABORT) undoes the refused statement but leaves earlier ones and the open transaction
    // in place. Rows written before it therefore disappear only if the store rolls the change
    // back.
    raw_->exec(fmt::format("CREATE TRIGGER refuse {} BEGIN SELECT RAISE(ABORT, 'disk is full'); END", change.refused));
    const common::Status ran = change.run(*store_);
    // Dropped before an assertion can leave the test, and so that the next change can create its
    // own trigger under the same name.
    raw_->exec("DROP TRIGGER refuse");
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), "disk is full");
    EXPECT_EQ(raw_->execAndGet(change.trace).getInt(), 0);
  }
}

}  // namespace
}  // namespace tarvel::merchant
