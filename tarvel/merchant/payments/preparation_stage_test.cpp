#include "tarvel/merchant/payments/preparation_stage.h"

#include <gtest/gtest.h>

#include "tarvel/merchant/payments/journaled_send.h"
#include "tarvel/merchant/routes/preparation_test_support.h"

namespace tarvel::merchant {
namespace {

using testing::PreparationHarness;
using wallet::testing::ScriptedNode;

class PreparationStart : public PreparationHarness {};

// Three key-image conflicts, then the node takes the fourth plan: one journal entry per plan, the
// rotation moved past each conflicting plan's inputs, and the transfer stored behind stage 1.
TEST_F(PreparationStart, ReplansOnlyAfterKeyImageConflicts) {
  node_.answer_bodies("sendrawmuroknativetransaction",
                      {ScriptedNode::refusal("DUPLICATE KEY IMAGE"), ScriptedNode::refusal("key_image_chain_conflict"),
                       ScriptedNode::refusal("duplicate key image"),
                       ScriptedNode::answer(R"({"accepted":true,"state":"pending","txid":"ab"})")});
  // Asked after each refusal, the node does not hold the plan; it holds the one it took.
  const std::string lost = testing::tx_status("not_found");
  node_.answer_results("gettxstatus", {lost, lost, lost, testing::tx_status("mempool_v21")});
  Transfer transfer = new_transfer();
  auto started = start_auto_preparation(*service_, record_, transfer, 0, testing::kTenInputPolicy);
  ASSERT_TRUE(started) << started.error().message();

  EXPECT_EQ(journal_keys(), (std::vector<std::string>{"tr_prep:prepare:1", "tr_prep:prepare:1:replan:1",
                                                      "tr_prep:prepare:1:replan:2", "tr_prep:prepare:1:replan:3"}));
  std::size_t conflicting_inputs = 0;
  for (const auto& entry : journal()) {
    if (entry.idempotency_key == "tr_prep:prepare:1:replan:3") {
      EXPECT_EQ(entry.state, "pending");
      EXPECT_EQ(entry.last_status, "mempool_v21");
      EXPECT_EQ(common::to_hex(entry.txid), stored_workflow("tr_prep").last_preparation_txid);
    } else {
      EXPECT_EQ(entry.state, "rejected") << entry.idempotency_key;
      EXPECT_EQ(entry.last_status, "broadcast-failed") << entry.idempotency_key;
      conflicting_inputs += tracked_inputs(entry.txid);
    }
  }
  const PreparationWorkflow workflow = stored_workflow("tr_prep");
  EXPECT_GE(conflicting_inputs, 6u);
  EXPECT_EQ(workflow.selection_skip, static_cast<std::int64_t>(conflicting_inputs));
  // Only the sent stage's batch stays frozen.
  EXPECT_EQ(wallet_.frozen_gidxs().size(), static_cast<std::size_t>(started->plan.selected_input_count));

  const Transfer row = stored("tr_prep");
  EXPECT_EQ(row.state, "preparing");
  EXPECT_EQ(row.last_status, "preparation-stage-sent");
  EXPECT_EQ(row.last_error, preparation_start_message(started->plan, 5'000'000));
  EXPECT_NE(row.last_error.find("; final fee cap 0.05 TVL, workflow fee cap 0.1 TVL"), std::string::npos)
      << row.last_error;
  EXPECT_EQ(workflow.version, "auto-prepare-send-v2");
  EXPECT_EQ(workflow.stage, 1);
  EXPECT_EQ(workflow.max_workflow_fee, 10'000'000u);
  EXPECT_EQ(workflow.last_preparation_sent_at, clock_.now().unix_seconds());
  EXPECT_EQ(transfer_events(), (std::vector<std::string>{"transfer.preparing"}));
}

TEST_F(PreparationStart, StartMessageShowsAmountsInTvl) {
  wallet::PreparationPlan plan;
  plan.selected_input_count = 7;
  plan.estimated_fee = 1'500;
  plan.estimated_output = 150'000'000;
  EXPECT_EQ(preparation_start_message(plan, 5'000'000),
            "automatic wallet preparation stage 1 sent: 7 inputs -> 1.5 TVL, preparation fee 0.000015 TVL; after "
            "confirmation the quote refreshes and the original transfer auto-sends; final fee cap 0.05 TVL, "
            "workflow fee cap 0.1 TVL");
}

TEST_F(PreparationStart, FourConflictsOrAnotherRefusalStoreNothing) {
  const struct {
    const char* name;
    std::vector<std::string> answers;
    const char* error;
    std::size_t entries;
  } cases[] = {
      {"four conflicts", {ScriptedNode::refusal("duplicate key image")},
       "automatic wallet preparation hit repeated duplicate key image conflicts", 4},
      {"another refusal", {ScriptedNode::refusal("fee too low")},
       "node RPC sendrawmuroknativetransaction failed: fee too low", 1},
  };
  for (const auto& c : cases) {
    node_.answer_bodies("sendrawmuroknativetransaction", c.answers);
    node_.answer_results("gettxstatus", {testing::tx_status("not_found")});
    Transfer transfer = new_transfer(std::string("tr_") + std::to_string(c.entries));
    auto started = start_auto_preparation(*service_, record_, transfer, 0, std::nullopt);
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().message().find(c.error), 0u) << started.error().message();
    auto row = get_transfer(service_->store(), transfer.id);
    EXPECT_FALSE(row && *row) << c.name << ": the transfer was stored";
    EXPECT_TRUE(wallet_.frozen_gidxs().empty()) << c.name;
  }
  EXPECT_TRUE(transfer_events().empty());
}

// A stage the node answers "rejected" for a final reason is sent as far as the stage goes, its
// journal entry closed; the advance polls it.
TEST_F(PreparationStart, ARejectedLocationIsAStageSentWithItsJournalClosed) {
  node_.answer_results("gettxstatus", {testing::tx_status("rejected", R"(,"reason":"precheck: ring too old")")});
  const Transfer carrier = new_transfer();
  StageOutcome stage = try_auto_preparation_stage(*service_, record_, carrier, 250'000'000, 7, 3, 2, 5'000'000);
  ASSERT_TRUE(stage.sent) << stage.sent.error().message();
  EXPECT_EQ(stage.selection_skip, 3);
  const auto entry = journal_entry("tr_prep:prepare:2");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->state, "rejected");
  EXPECT_EQ(entry->last_status, "rejected");
  EXPECT_EQ(entry->last_error, "precheck: ring too old");
}

// The broadcast's answer is lost and the node does not know the stage: it may still be mined, so
// it stays sent, frozen and journaled as sending, and the transfer waits for it.
TEST_F(PreparationStart, ALostAnswerCountsAsSent) {
  node_.lose("sendrawmuroknativetransaction");
  node_.answer_results("gettxstatus", {testing::tx_status("not_found")});
  Transfer transfer = new_transfer();
  auto started = start_auto_preparation(*service_, record_, transfer, 0, testing::kTenInputPolicy);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(state_after_broadcast(started->tx_status), "sending");
  EXPECT_EQ(stored("tr_prep").state, "preparing");
  const auto entry = journal_entry("tr_prep:prepare:1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->state, "sending");
  EXPECT_EQ(entry->last_status, "broadcast-outcome-unknown");
  EXPECT_FALSE(wallet_.frozen_gidxs().empty());
}

// Only a "rejected" for a final reason fails a sent transaction: one for a passing reason (an
// eviction of a transaction the node took and relayed) reads as the answer to the send.
TEST(BroadcastOutcome, LocationDecidesTheStateExactly) {
  const struct {
    std::string location;
    std::string accepted;
    std::string_view state;
    std::string reason = R"("")";
  } cases[] = {
      {R"("chain")", "false", "confirmed"},
      {R"("chain_muroknative")", "false", "confirmed"},
      {R"("rejected")", "true", "failed", R"("policy_feerate: fee rate below minimum")"},
      {R"("rejected")", "true", "pending", R"("evicted-low-feerate-or-capacity-cr5t")"},
      {R"("rejected")", "false", "sending", R"("key_image_mempool_conflict: duplicate murok nullifier/linking tag")"},
      {R"("mempool_v21")", "false", "pending"},
      {R"("CHAIN")", "false", "sending"},
      {R"("elsewhere")", "true", "pending"},
      {"5", "false", "sending"},
      {"", "\"true\"", "sending"},
  };
  for (const auto& c : cases) {
    wallet::BroadcastStatus status{{"accepted", {c.accepted}}, {"state", {R"("accepted")"}}, {"reason", {c.reason}}};
    if (!c.location.empty()) status["location"] = {c.location};
    EXPECT_EQ(state_after_broadcast(status), c.state) << c.location << " " << c.accepted;
    const bool text_location = !c.location.empty() && c.location != "5";
    EXPECT_EQ(status_after_broadcast(status), text_location ? broadcast_text(status, "location") : "accepted");
  }
}

}  // namespace
}  // namespace tarvel::merchant
