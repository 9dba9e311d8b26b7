/*
 * Checks when a maintenance run starts, what it leaves in the database, journal and events, and
 * how it fails; further tests cover resuming a preparation and canceling a transaction's locks.
 * The fixtures build on PreparationHarness, whose node gives scripted answers and whose clock the
 * tests move themselves. Calls go through the same functions the service uses, and results are
 * read back from the stored rows, since a success status alone does not tell a started run from an
 * idle one.
 */
#include "tarvel/merchant/payments/wallet_maintenance.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "tarvel/merchant/payments/payment_intents.h"
#include "tarvel/merchant/payments/preparation_advance.h"
#include "tarvel/merchant/payments/preparation_recovery.h"
#include "tarvel/merchant/payments/preparation_stage.h"
#include "tarvel/merchant/payments/wallet_tx_locks.h"
#include "tarvel/merchant/routes/preparation_test_support.h"
#include "tarvel/merchant/store/address_pool.h"
#include "tarvel/merchant/store/payment_credits.h"

namespace tarvel::merchant {
namespace {

using testing::PreparationHarness;
using testing::tx_status;

// One TVL in base units, so the lowest rung of 2'000'000'000 is 20 TVL.
constexpr std::uint64_t kTvl = 100'000'000;

// An empty wallet has no target even with a hint. For 10'000 TVL without a hint the quarter is
// 2500, which lies between the rungs 2000 and 5000, so the lower one is taken.
TEST(MaintenanceTarget, FollowsTheLadder) {
  const struct {
    std::uint64_t balance;
    std::uint64_t hint;
    std::uint64_t target;
  } cases[] = {
      {0, 30 * kTvl, 0},
      {1000 * kTvl, 30 * kTvl, 20 * kTvl},
      {1000 * kTvl, 10 * kTvl, 10 * kTvl},      // no rung fits the hint
      {300 * kTvl, 700 * kTvl, 200 * kTvl},     // the balance caps the hint
      {40 * kTvl, 0, 20 * kTvl},                // a quarter is raised to 25
      {10 * kTvl, 0, 10 * kTvl},                // the balance caps 25, no rung fits
      {10'000 * kTvl, 0, 2000 * kTvl},          // a quarter is 2500
      {1'000'000 * kTvl, 0, 5000 * kTvl},       // the top rung
      {1'000'000 * kTvl, 9'000 * kTvl, 5000 * kTvl},
  };
  for (const auto& c : cases) {
    // The balance goes in as an unsigned number here; the two checks after the loop cover the
    // other types a status value can hold.
    const WalletStatus status{{"balance", {c.balance}}};
    EXPECT_EQ(default_maintenance_target(status, c.hint), c.target) << c.balance << " " << c.hint;
  }
  EXPECT_EQ(default_maintenance_target({{"balance", {std::string("40")}}}, 0), 0u) << "a text is no balance";
  // A signed balance counts when it is above 0; -5 must read as 0 and not wrap to a huge unsigned
  // amount.
  EXPECT_EQ(default_maintenance_target({{"balance", {std::int64_t{-5}}}}, 0), 0u);
}

class WalletMaintenance : public PreparationHarness {
 protected:
  // Six outputs of 1 TVL: a target of 6 TVL (the balance caps the hint) needs two of them or more.
  WalletMaintenance() : PreparationHarness(std::vector<std::uint64_t>(6, kTvl)) {}

  // The table name is formatted into the SQL because a name cannot be bound as a parameter; pass
  // literals.
  std::int64_t rows(const char* table) {
    return raw().execAndGet(fmt::format("SELECT COUNT(1) FROM {}", table)).getInt64();
  }
  // With the defaults for pending and frozen the wallet is settled, so a test has to name just the
  // condition it breaks.
  WalletStatus status(std::int64_t spendable, std::int64_t pending = 0, std::int64_t frozen = 0) {
    return {{"balance", {std::uint64_t{6 * kTvl}}},
            {"spendable_outputs", {spendable}},
            {"pending_outgoing", {pending}},
            {"frozen_outputs", {frozen}}};
  }
  // The hint of 30 TVL is cut to the balance of 6, which is below the lowest rung of 20, so 6 TVL
  // itself becomes the target.
  common::Status maintain(const WalletStatus& s, std::string_view trigger = "payment_intent_confirmed",
                          std::uint64_t hint = 30 * kTvl) {
    return maybe_start_wallet_maintenance(*service_, shop_.merchant.id, &record_, &s, hint, trigger);
  }
};

TEST_F(WalletMaintenance, StartsOnlyOnASettledWalletWithSixOutputs) {
  // Each row breaks one condition. The last has no pending or frozen count, which read as 0, so
  // its five outputs are what holds the run back.
  const struct {
    const char* name;
    WalletStatus status;
  } idle[] = {
      {"five outputs", status(5)},
      {"a pending send", status(6, 1)},
      {"a frozen output", status(6, 0, 1)},
      {"counts as unsigned", {{"balance", {std::uint64_t{6 * kTvl}}}, {"spendable_outputs", {std::uint64_t{5}}}}},
  };
  for (const auto& c : idle) {
    ASSERT_TRUE(maintain(c.status)) << c.name;
    // No build was asked for, which shows that the status checks stop the run before the dry plan.
    EXPECT_TRUE(builds_.orders.empty()) << c.name << ": the dry plan was asked";
  }
  // A blank merchant id, a missing record and a missing status are each a quiet success, not an
  // error.
  EXPECT_TRUE(maybe_start_wallet_maintenance(*service_, " ", &record_, &idle[0].status, 0, ""));
  EXPECT_TRUE(maybe_start_wallet_maintenance(*service_, shop_.merchant.id, nullptr, &idle[0].status, 0, ""));
  EXPECT_TRUE(maybe_start_wallet_maintenance(*service_, shop_.merchant.id, &record_, nullptr, 0, ""));
  // Covers the idle rows and the three calls above together.
  EXPECT_EQ(rows("wallet_maintenance_jobs"), 0);

  // Six is the smallest count that starts a run. The blank trigger must come back as
  // "wallet-receive" in the event below.
  ASSERT_TRUE(maintain(status(6), "  "));
  EXPECT_FALSE(builds_.orders.empty()) << "six outputs ask the dry plan";
  ASSERT_EQ(rows("wallet_maintenance_jobs"), 1);
  const std::string job_id = raw().execAndGet("SELECT id FROM wallet_maintenance_jobs").getString();
  EXPECT_EQ(raw().execAndGet("SELECT kind || ' ' || state FROM wallet_maintenance_jobs").getString(),
            "wallet-optimization sent");
  // The workflow has replaced the start metadata in the row, which is why it decodes as one.
  const PreparationWorkflow flow = unmarshal_preparation_workflow(
      raw().execAndGet("SELECT metadata_json FROM wallet_maintenance_jobs").getString()).value();
  EXPECT_EQ(flow.version, "wallet-maintenance-v40");
  EXPECT_EQ(flow.final_to_address, record_.address);
  // Nothing is paid out at the end of a maintenance run.
  EXPECT_EQ(flow.final_amount, 0u);
  EXPECT_EQ(flow.max_auto_fee, 5'000'000u);
  EXPECT_EQ(flow.stage, 1);
  // The journal key carries the job's id where a transfer's preparation has the transfer's, which
  // ties the transaction to the job.
  EXPECT_EQ(journal_keys(), (std::vector<std::string>{job_id + ":prepare:1"}));
  // The leading bar shows an empty transfer id. A NULL would have made the whole concatenation
  // NULL.
  EXPECT_EQ(raw().execAndGet("SELECT transfer_id || '|' || state FROM wallet_preparation_jobs").getString(), "|sent");

  const std::string payload =
      raw().execAndGet("SELECT payload_json FROM events WHERE type = 'wallet.optimization.started'").getString();
  EXPECT_NE(payload.find(R"("maintenance_job_id":")" + job_id + "\""), std::string::npos) << payload;
  EXPECT_NE(payload.find(R"("trigger":"wallet-receive")"), std::string::npos) << payload;
  EXPECT_NE(payload.find(R"("wallet_id":"wal_1")"), std::string::npos) << payload;
}

// The refresh whose write confirms a pool intent offers the wallet a consolidation of what it
// received; a later refresh of the confirmed intent offers nothing.
TEST_F(WalletMaintenance, TheRefreshThatConfirmsAnIntentOffersMaintenanceOnce) {
  const AddressPoolEntry entry{.address = "tvlr1pooladdress", .derived_receive_index = 1};
  ASSERT_TRUE(insert_address_pool_rows(service_->store(), shop_.merchant.id, record_.id, {&entry, 1}));
  const PaymentIntent intent = create_payment_intent(*service_, shop_.merchant.id, {.amount = 30 * kTvl}).value();
  // The credit is written straight to the store and equals the intent's amount of 30 TVL, so the
  // first refresh already finds it paid in full.
  ASSERT_EQ(record_address_level_payment_output(service_->store(), &intent,
                                                {.receive_address = entry.address, .txid = std::string(64, 'c'),
                                                 .gidx = 40, .amount = 30 * kTvl})
                .credited,
            30 * kTvl);
  // Both passes report "confirmed", so the state cannot tell them apart; the number of jobs after
  // the loop does.
  for (int refresh = 0; refresh < 2; ++refresh) {
    const auto refreshed = refresh_payment_intent(*service_, shop_.merchant.id, intent.id);
    ASSERT_TRUE(refreshed) << refreshed.error().message();
    EXPECT_EQ(refreshed->payment_intent.state, "confirmed");
  }
  ASSERT_EQ(rows("wallet_maintenance_jobs"), 1);
  const std::string metadata =
      raw().execAndGet("SELECT payload_json FROM events WHERE type = 'wallet.optimization.started'").getString();
  EXPECT_NE(metadata.find(R"("trigger":"payment_intent_confirmed")"), std::string::npos) << metadata;
}

TEST_F(WalletMaintenance, AFailedStageMarksTheJobFailed) {
  // The two answers together describe a transaction that the node neither accepted nor knows
  // about.
  node_.answer_bodies("sendrawmuroknativetransaction", {wallet::testing::ScriptedNode::refusal("fee too low")});
  node_.answer_results("gettxstatus", {tx_status("not_found")});
  auto result = maintain(status(6));
  ASSERT_FALSE(result);
  // The job row stays as a trace of the attempt.
  EXPECT_EQ(raw().execAndGet("SELECT state FROM wallet_maintenance_jobs").getString(), "failed");
  const std::string metadata = raw().execAndGet("SELECT metadata_json FROM wallet_maintenance_jobs").getString();
  // Matching at position 0 pins the start of the JSON and leaves the rest of the message open. It
  // also shows that the start metadata with its target is gone.
  EXPECT_EQ(metadata.find(R"({"trigger":"payment_intent_confirmed",)"
                          R"("error":"node RPC sendrawmuroknativetransaction failed: fee too low)"),
            0u)
      << metadata;
  // Inputs left frozen would keep the next run from starting, because a frozen output counts as
  // unsettled.
  EXPECT_TRUE(wallet_.frozen_gidxs().empty());
}

TEST_F(WalletMaintenance, AFailedDryPlanStartsNothing) {
  node_.answer_results("estimatefee", {wallet::testing::estimate_result(0)});  // no fee can be found
  // Unlike a failed stage, a failed dry plan is a success for the caller and leaves neither a job
  // nor a journal entry.
  ASSERT_TRUE(maintain(status(6)));
  EXPECT_EQ(rows("wallet_maintenance_jobs"), 0);
  EXPECT_TRUE(journal().empty());
}

class PreparationRecovery : public PreparationHarness {};

// Inside the caller's own lease the step is skipped at once. A step that waited for the lease
// would be a second sleeper on the fake clock beside the lease's renewal: the watchdog then notes
// it and moves the clock past the lease's deadline, so the test fails rather than hangs.
TEST_F(PreparationRecovery, InsideTheCallersOwnLeaseTheStepIsSkipped) {
  PreparationWorkflow flow = workflow("", 0);
  flow.final_amount = 0;
  preparing(flow);
  // Shared between the watchdog's thread and the test's, hence atomic.
  std::atomic<bool> returned = false, waited = false;
  std::jthread watchdog([&] {
    clock_.wait_for_sleepers(2);
    // Once the call has returned, the second sleeper is one of the idle threads started below, and
    // the clock must stay where it is.
    if (!returned) {
      waited = true;
      clock_.advance(std::chrono::seconds(46));
    }
  });
  std::optional<Transfer> still;
  auto outer = service_->wallet_locks().with_wallet_workflow_lock("wal_1", "send", "", [&](std::string_view) {
    // Asks for the same wallet whose lease the surrounding call holds.
    auto found = recover_preparation_if_needed(*service_, shop_.merchant.id, "wal_1", "");
    returned = true;
    EXPECT_TRUE(found) << found.error().message();
    if (found) still = *found;
    return WorkflowResult{};
  });
  // Two idle sleepers of our own let the watchdog go.
  std::jthread idle_a([&](std::stop_token stop) { clock_.sleep(std::chrono::hours(1), stop); });
  // Two are needed because the lease's renewal no longer sleeps once the lease has ended. The
  // jthread destructors request a stop, which ends the hour-long sleeps.
  std::jthread idle_b([&](std::stop_token stop) { clock_.sleep(std::chrono::hours(1), stop); });
  // Joined first, so that the watchdog can no longer change the flag checked next.
  watchdog.join();
  EXPECT_FALSE(waited) << "the step waited for the caller's own lease";
  EXPECT_FALSE(outer.error);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->id, "tr_prep");
  EXPECT_EQ(still->state, "preparing");
  // The transfer was reported without a single output count being asked of the node.
  EXPECT_EQ(node_.calls("getmuroknativeoutcount"), 0) << "the step ran";
}

// Outside a lease the newest preparation is advanced: a settled maintenance run completes and
// none is reported; the older one is left alone.
TEST_F(PreparationRecovery, TheNewestPreparationIsAdvanced) {
  PreparationWorkflow flow = workflow("", 0);
  flow.final_amount = 0;
  preparing(flow, "tr_old", 20);
  preparing(flow, "tr_new", 10);
  auto found = recover_preparation_if_needed(*service_, shop_.merchant.id, "wal_1", "");
  ASSERT_TRUE(found) << found.error().message();
  // The result wraps an optional: the call succeeded, and no preparation is left to report for the
  // one it advanced.
  EXPECT_FALSE(*found);
  EXPECT_EQ(stored("tr_new").state, "confirmed");
  // One call advances one preparation.
  EXPECT_EQ(stored("tr_old").state, "preparing");

  // A step that leaves it preparing reports it.
  node_.answer_bodies("getmuroknativeoutcount", {wallet::testing::ScriptedNode::refusal("node down")});
  // With tr_new confirmed, tr_old is the newest still preparing. The node's refusal stalls its
  // step, yet the call succeeds and hands the transfer back.
  found = recover_preparation_if_needed(*service_, shop_.merchant.id, "wal_1", "");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->id, "tr_old");
}

TEST_F(PreparationRecovery, CancelingATransactionReleasesItsInputs) {
  Transfer transfer = new_transfer();
  ASSERT_TRUE(start_auto_preparation(*service_, record_, transfer, 0, std::nullopt));
  const std::string txid = stored_workflow("tr_prep").last_preparation_txid;
  // Without inputs frozen at this point, finding none after the cancel would prove nothing.
  ASSERT_FALSE(wallet_.frozen_gidxs().empty());

  EXPECT_TRUE(cancel_wallet_tx_locks(*service_, "/nonexistent/wallet", "  ")) << "an empty id opens nothing";
  // 62 hex digits make 31 bytes, one short of a transaction id.
  EXPECT_EQ(
      common::testing::error_of(cancel_wallet_tx_locks(*service_, record_.wallet_dir, std::string(62, 'a'))).message(),
      "bad 32-byte hex");
  // The spaces around the id are trimmed, so a pasted id with blanks still finds its transaction.
  ASSERT_TRUE(cancel_wallet_tx_locks(*service_, record_.wallet_dir, " " + txid + " "));
  EXPECT_TRUE(wallet_.frozen_gidxs().empty());
  const auto entry = journal_entry("tr_prep:prepare:1");
  ASSERT_TRUE(entry);
  // The entry is kept and closed as canceled, not deleted.
  EXPECT_EQ(entry->state, "canceled");
  EXPECT_EQ(entry->last_status, "user-canceled");
  EXPECT_EQ(entry->last_error, "canceled from dashboard");
  // The inputs are released in both places: the wallet's frozen set above and the tracking by
  // transaction here.
  EXPECT_EQ(tracked_inputs(entry->txid), 0u);
}

}  // namespace
}  // namespace tarvel::merchant
