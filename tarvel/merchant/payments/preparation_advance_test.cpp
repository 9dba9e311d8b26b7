/*
 * Steps preparing transfers against a scripted node, a test wallet and a SQLite store, and checks
 * what each step leaves behind. A test puts a workflow on a transfer, scripts the node's answers,
 * calls advance(), then rereads the row, the workflow, the emitted events and the frozen outputs
 * instead of relying on the caller's copy. The node must be scripted before the step, since
 * polling, building and broadcasting all happen inside that one call. The clock moves only when a
 * test moves it, so stage ages are exact to the second. Table tests share one store and therefore
 * give each case its own transfer id.
 */
#include "tarvel/merchant/payments/preparation_advance.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "tarvel/merchant/payments/preparation_stage.h"
#include "tarvel/merchant/payments/webhook_delivery.h"
#include "tarvel/merchant/routes/preparation_test_support.h"
#include "tarvel/merchant/routes/webhooks.h"

namespace tarvel::merchant {
namespace {

using namespace std::chrono_literals;
using testing::PreparationHarness;
using testing::tx_status;
using wallet::testing::ScriptedNode;

// 64 hex digits whose first twelve, 0123456789ab, are easy to spot: the stored messages shorten a
// stage's txid to that prefix.
const std::string kStageTxid = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class PreparationAdvance : public PreparationHarness {
 protected:
  // Counts the writes to transfer rows.
  std::int64_t transfer_writes() {
    // Needs count_transfer_writes() first; without its table the query throws.
    return raw().execAndGet("SELECT COUNT(1) FROM transfer_writes").getInt64();
  }
  // Counts updates from this call on; rows inserted into transfers are not counted. Call it at
  // most once per database, because CREATE TABLE fails when the table exists.
  void count_transfer_writes() {
    raw().exec("CREATE TABLE transfer_writes (n INTEGER PRIMARY KEY)");
    // SQLite runs the trigger once per updated row, even if the new values equal the old ones, so
    // a redundant write shows up too. NULL in an INTEGER PRIMARY KEY takes the next free number,
    // which gives each write its own row.
    raw().exec("CREATE TRIGGER count_writes AFTER UPDATE ON transfers BEGIN INSERT INTO transfer_writes (n) "
               "VALUES (NULL); END");
  }
  common::Status advance(Transfer& transfer) { return advance_preparing_transfer(*service_, transfer); }
};

// A young stage in the pool is waited for, and the same wait is written only once.
TEST_F(PreparationAdvance, AYoungStageIsWaitedForAndTheWaitWrittenOnce) {
  // 30 s is below the 45 s wait, so the unconfirmed stage is neither counted as failed nor
  // released.
  Transfer transfer = preparing(workflow(kStageTxid, 30));
  node_.answer_results("gettxstatus", {tx_status("mempool_v21", R"(,"confirmations":0)")});
  // Installed after the transfer was stored, so that setting up the row does not count as a write.
  count_transfer_writes();
  ASSERT_TRUE(advance(transfer));
  const Transfer row = stored("tr_prep");
  EXPECT_EQ(row.state, "preparing");
  EXPECT_EQ(row.last_status, "waiting-preparation-confirmation");
  EXPECT_EQ(row.last_error, "waiting for preparation confirmation (tx=0123456789ab, age=30s, confirmations=0)");
  ASSERT_TRUE(advance(transfer));
  // Two steps, one write: the clock stood still, so the second message again says age=30s and
  // equals the stored one. Moving the clock between the calls would change the text and call for a
  // second write.
  EXPECT_EQ(transfer_writes(), 1);
  EXPECT_TRUE(builds_.orders.empty()) << "nothing is built while the stage is young";
}

// The first case sits on the boundary: the age limit is strict, so a stage of exactly 45 s still
// waits, even though the node could not tell its status. The other two show that a stage without a
// send time has age 0s, whatever the node answers.
TEST_F(PreparationAdvance, WaitingMessagesNameTheirCause) {
  const struct {
    const char* name;
    std::string txid;
    std::int64_t sent_age;  // -1: never sent
    std::vector<std::string> status_bodies;
    const char* last_status;
    std::string message;
  } cases[] = {
      {"status query failed", kStageTxid, 45, {ScriptedNode::refusal("node busy")}, "waiting-preparation-status",
       "waiting for preparation status (tx=0123456789ab, age=45s)"},
      {"never sent: never overdue", kStageTxid, -1, {ScriptedNode::refusal("node busy")},
       "waiting-preparation-status", "waiting for preparation status (tx=0123456789ab, age=0s)"},
      {"old but never sent", kStageTxid, -1, {ScriptedNode::answer(tx_status("mempool_v21", R"(,"confirmations":2)"))},
       "waiting-preparation-confirmation",
       "waiting for preparation confirmation (tx=0123456789ab, age=0s, confirmations=2)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    node_.answer_bodies("gettxstatus", c.status_bodies);
    PreparationWorkflow flow = workflow(c.txid, c.sent_age);
    // Zero is the stored form of "not sent". It must not be taken for a time at the epoch, which
    // would make the stage decades old and overdue at once.
    if (c.sent_age < 0) flow.last_preparation_sent_at = 0;
    Transfer transfer = preparing(flow, "tr_" + std::to_string(n++));
    ASSERT_TRUE(advance(transfer)) << c.name;
    const Transfer row = stored(transfer.id);
    EXPECT_EQ(row.last_status, c.last_status) << c.name;
    EXPECT_EQ(row.last_error, c.message) << c.name;
  }
}

// At 46 s the stage counts as failed: its batch is released and the transfer itself is sent in the
// same call, from an output that covers it, received while the stage waited.
TEST_F(PreparationAdvance, AnOverdueStageIsReleasedAndTheTransferSentAtOnce) {
  // Sends a real first stage instead of writing a workflow by hand, so that the wallet holds a
  // frozen batch that the later step can release.
  Transfer transfer = new_transfer();
  auto started = start_auto_preparation(*service_, record_, transfer, 0, testing::kTenInputPolicy);
  ASSERT_TRUE(started) << started.error().message();
  const std::string stage_txid = stored_workflow("tr_prep").last_preparation_txid;
  const auto stage_batch = wallet_.frozen_gidxs();
  // Guards the test itself: with nothing frozen here, the release checked further down would prove
  // nothing.
  ASSERT_GE(stage_batch.size(), 2u);
  // Must follow the stage: an output that was there before could have been used by the stage or
  // made it unnecessary.
  cover_the_final();

  // 46 s is the first whole second past the strict 45 s limit; at 45 s the step would only wait.
  clock_.advance(46s);
  const std::size_t builds_before = builds_.orders.size();
  ASSERT_TRUE(advance(transfer));
  const PreparationWorkflow flow = stored_workflow("tr_prep");
  EXPECT_EQ(flow.stage_retry_count, 1);
  // Counting a failure restarts the wait from now but keeps the txid of the failed stage, as the
  // next check shows. Without the restart, the same old age would count as another failure on the
  // very next step.
  EXPECT_EQ(flow.last_preparation_sent_at, clock_.now().unix_seconds());
  EXPECT_EQ(flow.last_preparation_txid, stage_txid);
  ASSERT_EQ(builds_.orders.size(), builds_before + 2) << "one measuring and one paying build";
  // An order without selected outputs is the final transfer, which leaves the choice of inputs to
  // the builder; a preparation stage names the batch it merges. The last build was therefore the
  // final.
  EXPECT_TRUE(builds_.orders.back().selected.empty());

  const Transfer row = stored("tr_prep");
  EXPECT_EQ(row.state, "pending");
  EXPECT_EQ(row.last_status, "mempool_v21");
  EXPECT_EQ(row.fee, 100u);
  ASSERT_EQ(row.txid.size(), 64u);
  EXPECT_NE(row.txid, stage_txid);
  // The stage's batch is free again; only the transfer's own input is held.
  EXPECT_EQ(wallet_.frozen_gidxs(), (std::vector<std::uint64_t>{*final_cover_}));
  // The first event comes from starting the preparation, the second from this step. The counted
  // failure in between emits nothing.
  EXPECT_EQ(transfer_events(), (std::vector<std::string>{"transfer.preparing", "transfer.created"}));
}

// Each case starts with three failures, the number kStageRetryLimit tolerates; this step makes it
// 3 + 1 = 4 and fails the transfer. At 60 s the pooled stage is past the 45 s limit, hence "1m0s"
// in its message. The upper-case "REJECTED" shows that the node's state is matched without regard
// to case.
TEST_F(PreparationAdvance, TheFourthFailureInARowFailsTheTransfer) {
  const struct {
    const char* name;
    std::string status;
    const char* last_status;
    std::string message;
  } cases[] = {
      {"missing", tx_status("not_found"), "preparation-stage-missing",
       "automatic preparation tx 0123456789ab disappeared and hit retry limit"},
      {"rejected", tx_status("REJECTED", R"(,"reason":"double spend")"), "preparation-stage-rejected",
       "automatic preparation tx 0123456789ab was rejected repeatedly (double spend)"},
      {"stuck in the pool", tx_status("mempool_v21"), "preparation-timeout",
       "automatic preparation tx 0123456789ab stayed pending for 1m0s and hit retry limit"},
  };
  int n = 0;
  for (const auto& c : cases) {
    node_.answer_results("gettxstatus", {c.status});
    Transfer transfer = preparing(workflow(kStageTxid, 60, 3), "tr_" + std::to_string(n++));
    const auto before = transfer_events().size();
    // The step returns the error although it did its work: the transfer is stored as failed first,
    // and the same text is then handed to the caller.
    auto result = advance(transfer);
    ASSERT_FALSE(result) << c.name;
    const Transfer row = stored(transfer.id);
    EXPECT_EQ(row.state, "failed") << c.name;
    EXPECT_EQ(row.last_status, c.last_status) << c.name;
    EXPECT_EQ(row.last_error, c.message) << c.name;
    EXPECT_EQ(result.error().message(), row.last_error) << c.name;
    EXPECT_EQ(transfer_events().size(), before + 1) << c.name;
    EXPECT_EQ(transfer_events().back(), "transfer.failed") << c.name;
  }
  EXPECT_TRUE(builds_.orders.empty()) << "nothing is built once the limit is reached";
}

// A counted failure whose firm attempt is still too heavy sends the next stage, sized by the
// policy error, under the next stage number.
TEST_F(PreparationAdvance, APolicyRefusalSendsTheNextStage) {
  // Makes the final's build fail on the weight policy while the output added next covers the
  // amount, so the refusal is about weight and not about funds.
  final_build_error_ = testing::ten_input_policy_error();
  cover_the_final();
  // The stage is only 10 s old: a rejection counts at once, without waiting for the 45 s to pass.
  node_.answer_results("gettxstatus", {tx_status("rejected", R"(,"reason":"stale")")});
  Transfer transfer = preparing(workflow(kStageTxid, 10, 1));
  ASSERT_TRUE(advance(transfer));
  EXPECT_TRUE(builds_.orders.front().selected.empty()) << "the firm attempt came first";
  const PreparationWorkflow flow = stored_workflow("tr_prep");
  EXPECT_EQ(flow.stage, 2);
  // The rejection raised the count from 1 to 2, within the limit; sending a new stage then sets it
  // back to 0, because the limit applies to the failures of one stage in a row.
  EXPECT_EQ(flow.stage_retry_count, 0);
  EXPECT_NE(flow.last_preparation_txid, kStageTxid);
  // The wallet's journal entry is keyed by transfer id and stage number, so stage 2 gets an entry
  // of its own.
  EXPECT_EQ(journal_keys(), (std::vector<std::string>{"tr_prep:prepare:2"}));
  // The rejection moved the rotation past the rejected stage's two inputs.
  EXPECT_GE(flow.selection_skip, 2);
  const Transfer row = stored("tr_prep");
  EXPECT_EQ(row.state, "preparing");
  EXPECT_EQ(row.last_status, "preparation-stage-sent");
  EXPECT_EQ(row.last_error.find("automatic wallet preparation stage 2 sent: "), 0u) << row.last_error;
  EXPECT_NE(row.last_error.find("; final transfer will auto-send after confirmation"), std::string::npos);
  EXPECT_EQ(transfer_events(), (std::vector<std::string>{"transfer.preparing"}));
  // Every preparation build merged at most the seven outputs the error allows.
  for (const auto& order : builds_.orders) EXPECT_LE(order.selected.size(), 7u);
}

// A firm attempt that cannot be built: another build error (no output covers the transfer) fails
// the transfer; a next stage that cannot be sent is counted and retried on a later call, until the
// limit.
TEST_F(PreparationAdvance, AFirmAttemptThatCannotBeBuiltOrPreparedFurther) {
  const struct {
    const char* name;
    std::optional<common::Error> build_error;  // none: the final's own choice finds no output
    std::int64_t retries;
    bool ok;
    const char* state;
    const char* last_status;
    const char* last_error;
    // Zero means the count is not checked. The other two follow from the starting retries: 0 + 1 =
    // 1 is tolerated, 3 + 1 = 4 is over the limit of 3.
    std::int64_t stored_retries;
    std::vector<std::string> events;
  } cases[] = {
      {"another build error", std::nullopt, 0, false, "failed", "final-send-failed",
       "insufficient funds: need=250000000 have=0", 0, {"transfer.failed"}},
      {"stage refused, retries left", testing::ten_input_policy_error(), 0, true, "preparing",
       "preparation-replan-pending", "node RPC sendrawmuroknativetransaction failed: fee too low", 1, {}},
      {"stage refused at the limit", testing::ten_input_policy_error(), 3, false, "failed",
       "automatic-preparation-failed", "node RPC sendrawmuroknativetransaction failed: fee too low", 4,
       {"transfer.failed"}},
  };
  node_.answer_bodies("sendrawmuroknativetransaction", {ScriptedNode::refusal("fee too low")});
  // After the refused broadcast the node also denies holding the stage, so its batch can be
  // released; the check for frozen outputs at the end of each case depends on this.
  node_.answer_results("gettxstatus", {tx_status("not_found")});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    final_build_error_ = c.build_error;
    // Without this output the final fails for lack of funds, which is what the first case wants;
    // the others must get as far as the policy error to try a further stage.
    if (c.build_error) cover_the_final();
    // An empty txid means there is no stage to poll, so the step goes straight to the firm
    // attempt.
    Transfer transfer = preparing(workflow("", 0, c.retries), "tr_" + std::to_string(n++));
    const auto before = transfer_events().size();
    const auto result = advance(transfer);
    EXPECT_EQ(result.has_value(), c.ok);
    const Transfer row = stored(transfer.id);
    EXPECT_EQ(row.state, c.state);
    EXPECT_EQ(row.last_status, c.last_status);
    EXPECT_EQ(row.last_error.find(c.last_error), 0u) << row.last_error;
    if (!result) {
      EXPECT_EQ(result.error().message(), row.last_error);
    }
    if (c.stored_retries > 0) {
      EXPECT_EQ(stored_workflow(transfer.id).stage_retry_count, c.stored_retries);
    }
    auto events = transfer_events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(events, c.events);
    EXPECT_TRUE(wallet_.frozen_gidxs().empty());
  }
}

TEST_F(PreparationAdvance, AFinishedMaintenanceRunCompletesOnceTheWalletSettled) {
  // Ten minutes is far past the 45 s limit, but the stage is confirmed on the chain, so its age no
  // longer counts against it.
  PreparationWorkflow flow = workflow(kStageTxid, 600);
  // A zero final amount marks a maintenance run: there is no final transfer to build once the
  // stage has confirmed.
  flow.final_amount = 0;
  flow.version = std::string(kMaintenanceWorkflowVersion);
  node_.answer_results("gettxstatus", {tx_status("chain", R"(,"confirmations":3)")});
  Transfer transfer = preparing(flow);
  ASSERT_TRUE(advance(transfer));
  const Transfer row = stored("tr_prep");
  EXPECT_EQ(row.state, "confirmed");
  EXPECT_EQ(row.last_status, "wallet-optimization-complete");
  EXPECT_EQ(row.last_error, "");
  // With no final transfer, the row takes the txid and the fee of the last stage.
  EXPECT_EQ(row.txid, kStageTxid);
  EXPECT_EQ(row.fee, 100u);
  EXPECT_EQ(row.confirmed_at, clock_.now());
  // A maintenance run skips "transfer.created", which announces a final transfer being sent.
  EXPECT_EQ(transfer_events(), (std::vector<std::string>{"transfer.confirmed"}));
}

// Whatever the node makes of the final transfer, an input it does not hold is free again; one
// whose answer was lost stays held as sent.
TEST_F(PreparationAdvance, AFinalTransferTheNodeDidNotTakeHoldsNothing) {
  const struct {
    const char* name;
    bool tentative;  // an unrelated output is frozen, so the wallet has not settled
    std::vector<std::string> send_bodies;
    std::string status;
    bool lose_answer;
    // Whether the step itself succeeded, not the payment: "firm, rejected" ends in a failed
    // transfer yet returns success, because the node accepted the call and gave a verdict, while
    // "firm, refused" returns the error.
    bool ok;
    const char* state;
    // An empty text means the status is not compared.
    const char* last_status;
    std::vector<std::string> events;
    std::size_t frozen;  // besides the unrelated one
  } cases[] = {
      {"tentative, refused",
       true,
       {ScriptedNode::refusal("fee too low")},
       tx_status("not_found"),
       false,
       true,
       "preparing",
       "waiting-preparation-confirmation",
       {},
       0},
      {"firm, key-image conflict",
       false,
       {ScriptedNode::refusal("duplicate key image")},
       tx_status("not_found"),
       false,
       true,
       "preparing",
       "",
       {},
       0},
      {"firm, refused",
       false,
       {ScriptedNode::refusal("fee too low")},
       tx_status("not_found"),
       false,
       false,
       "failed",
       "broadcast-failed",
       {"transfer.failed"},
       0},
      {"firm, rejected",
       false,
       {ScriptedNode::answer(R"({"accepted":false,"state":"rejected","txid":"ab"})")},
       tx_status("rejected", R"(,"reason":"policy_feerate: fee rate below minimum")"),
       false,
       true,
       "failed",
       "rejected",
       {"transfer.created", "transfer.failed"},
       0},
      {"firm, answer lost",
       false,
       {},
       tx_status("not_found"),
       true,
       true,
       "sending",
       "broadcast-outcome-unknown",
       {"transfer.created"},
       1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new node for each case keeps a scripted lost answer out of the others. The service must
    // then be started again, since the node's address is part of its configuration.
    wallet::testing::ScriptedNode node;
    node.answer_results("estimatefee", {wallet::testing::estimate_result(100)});
    node.answer_results("getmuroknativeoutcount", {R"({"out_count":0,"tip_height":0,"best_blockhash":""})"});
    node.answer_results("gettxstatus", {c.status});
    if (c.lose_answer) node.lose("sendrawmuroknativetransaction");
    else node.answer_bodies("sendrawmuroknativetransaction", c.send_bodies);
    Config config = ApiHarness::config();
    config.rpc_url = node.url();
    start(std::move(config));

    // Three outputs, each larger than the transfer, in a wallet of their own: one can be frozen
    // and enough is left to pay, and outputs frozen by an earlier case cannot distort the count.
    wallet::testing::WalletFixture fresh(std::vector<std::uint64_t>(3, 1'000'000'000), /*v3=*/true);
    WalletRecord record = record_;
    record.id = "wal_case_" + std::to_string(n);
    record.wallet_dir = fresh.ref().dir.string();
    ASSERT_TRUE(create_wallet(service_->store(), record).has_value());
    if (c.tentative) {
      // A frozen output means the wallet has not settled, which turns the attempt into a tentative
      // one: its refusal leaves the transfer waiting, where the same refusal of a firm attempt
      // fails it.
      ASSERT_TRUE(fresh.open().store->mark_frozen(3).has_value());
    }

    Transfer transfer = new_transfer("tr_case_" + std::to_string(n++));
    transfer.wallet_id = record.id;
    transfer.state = "preparing";
    ASSERT_TRUE(create_transfer(service_->store(), transfer).has_value());
    // Set on the caller's copy after the row was created: the step reads the workflow from the
    // copy it is given.
    transfer.workflow_json = encode_preparation_workflow(workflow("", 0)).value();
    const auto before = transfer_events();

    const auto result = advance(transfer);
    EXPECT_EQ(result.has_value(), c.ok) << (result ? "" : result.error().message());
    const Transfer row = stored(transfer.id);
    EXPECT_EQ(row.state, c.state);
    if (*c.last_status != '\0') {
      EXPECT_EQ(row.last_status, c.last_status);
    }
    auto events = transfer_events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before.size()));
    EXPECT_EQ(events, c.events);
    // The unrelated output must stay frozen, so the tentative case expects 0 + 1 = 1. The lost
    // answer also expects 1, but there it is the final's own input, held because the node may have
    // the transaction.
    EXPECT_EQ(fresh.frozen_gidxs().size(), c.frozen + (c.tentative ? 1 : 0));
    if (std::string_view(c.state) == "sending") {
      // The txid is known although no answer came, because the final is recorded on the row before
      // it is broadcast.
      EXPECT_EQ(row.txid.size(), 64u);
      EXPECT_NE(row.last_error.find("node RPC sendrawmuroknativetransaction failed: "), std::string::npos)
          << row.last_error;
    }
  }
}

TEST_F(PreparationAdvance, ATransferThatLeftPreparingIsRefusedByTheStore) {
  Transfer transfer = preparing(workflow(kStageTxid, 30));
  node_.answer_results("gettxstatus", {tx_status("mempool_v21")});
  // Changes only the row; the copy still says "preparing", so the step goes ahead and tries to
  // store its waiting message. The store checks the row's own state and refuses, which keeps a
  // stale copy from reviving a canceled transfer.
  ASSERT_TRUE(update_transfer_workflow(service_->store(), transfer.id, "canceled", "user-canceled", "", ""));
  auto result = advance(transfer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "illegal transfer transition canceled -> preparing");
}

TEST_F(PreparationAdvance, BadStateOrWorkflowIsReported) {
  Transfer not_preparing = new_transfer();
  EXPECT_TRUE(advance(not_preparing)) << "nothing to do";
  // This transfer has no workflow either, yet the wallet is what gets reported: the wallet is
  // looked up before the workflow is read.
  Transfer orphan = new_transfer("tr_orphan");
  orphan.state = "preparing";
  orphan.wallet_id = "wal_gone";
  EXPECT_EQ(common::testing::error_of(advance(orphan)).message(), "wallet not found for preparing transfer");
  Transfer without = new_transfer("tr_without");
  // The capital letter and the trailing blank are deliberate: the state is compared after trimming
  // and without regard to case. Under an exact comparison the step would find nothing to do and
  // return success instead of this error.
  without.state = "Preparing ";
  EXPECT_EQ(common::testing::error_of(advance(without)).message(), "empty workflow");
  without.workflow_json = "{\"stage\":\"one\"}";
  EXPECT_EQ(common::testing::error_of(advance(without)).message(),
            "json: cannot unmarshal string into stage of type int64");
}

// The events of a preparation reach a webhook receiver over HTTP, in order and signed.
TEST_F(PreparationAdvance, PreparationEventsReachAWebhookInOrderSigned) {
  constexpr std::string_view kSecret = "whsec_test_0123456789abcdef0123456789abcdef0123";
  testing::Receiver receiver;
  // Registered before the preparation starts, so that "transfer.preparing" is the first event the
  // receiver gets.
  ASSERT_TRUE(create_webhook(*service_, shop_.merchant.id, receiver.url(), kSecret, "transfer.*"));
  Transfer transfer = new_transfer();
  // The first stage goes out while the node still accepts it; the refusals are scripted only
  // afterwards.
  ASSERT_TRUE(start_auto_preparation(*service_, record_, transfer, 0, testing::kTenInputPolicy));
  // The stage vanishes four times in a row.
  node_.answer_results("gettxstatus", {tx_status("not_found")});
  final_build_error_ = testing::ten_input_policy_error();
  node_.answer_bodies("sendrawmuroknativetransaction", {ScriptedNode::refusal("fee too low")});
  for (int round = 0; round < 4; ++round) {
    // A counted failure restarts the wait, so each round has to pass the 45 s limit again.
    clock_.advance(46s);
    cover_the_final();
    // Each round starts from the stored row, as a new worker would. The step's result is ignored
    // because the one that reaches the limit returns an error, and a round after that finds a
    // failed transfer and does nothing; the state is checked after the loop.
    transfer = stored("tr_prep");
    (void)advance(transfer);
  }
  ASSERT_EQ(stored("tr_prep").state, "failed");
  EXPECT_EQ(stored("tr_prep").last_status, "automatic-preparation-failed") << "failed by the retry limit";
  // Events wait in the outbox until this call delivers them, so nothing is expected at the
  // receiver before it.
  process_webhook_outbox(*service_);

  const auto received = receiver.received();
  // Two deliveries for the whole run: the failures counted on the way to the limit emit no events.
  ASSERT_EQ(received.size(), 2u);
  const char* expected[] = {"transfer.preparing", "transfer.failed"};
  for (std::size_t i = 0; i < received.size(); ++i) {
    const auto& h = received[i].headers;
    EXPECT_EQ(h.get("X-Tarvel-Sequence"), std::to_string(i + 1));
    const std::string timestamp(h.get("X-Tarvel-Timestamp").value_or(""));
    // Recomputed from the timestamp and body as they arrived, so a change to either on the way
    // would break the match.
    EXPECT_EQ(h.get("X-Tarvel-Signature"), sign_webhook_v2(kSecret, timestamp, received[i].body));
    const std::string event_id(h.get("X-Tarvel-Event-Id").value_or(""));
    // The event id in the header has to lead back to a stored event of the expected type, which
    // also proves the order.
    EXPECT_EQ(raw().execAndGet("SELECT type FROM events WHERE id = '" + event_id + "'").getString(), expected[i]);
    EXPECT_NE(received[i].body.find(R"("id":"tr_prep")"), std::string::npos) << received[i].body;
  }
}

// A final the node refused leaves the row: the transfer stays "preparing" without a txid, so the
// next advance builds a new final and sends it, and that one pays. (Kept on the row, the refused
// final would be found by every later advance, its journal entry closed, and nothing built again.)
TEST_F(PreparationAdvance, ARefusedFinalLeavesTheRowAndTheNextAdvanceBuildsANewOne) {
  const struct {
    const char* name;
    bool tentative;  // an unrelated output is frozen, so the wallet has not settled
    std::string refusal;
  } cases[] = {
      {"tentative, refused", true, ScriptedNode::refusal("fee too low")},
      {"firm, key-image conflict", false, ScriptedNode::refusal("duplicate key image")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wallet::testing::WalletFixture fresh(std::vector<std::uint64_t>(3, 1'000'000'000), /*v3=*/true);
    WalletRecord record = record_;
    record.id = "wal_anew_" + std::to_string(n);
    record.wallet_dir = fresh.ref().dir.string();
    ASSERT_TRUE(create_wallet(service_->store(), record).has_value());
    if (c.tentative) {
      ASSERT_TRUE(fresh.open().store->mark_frozen(3).has_value());
    }
    Transfer transfer = new_transfer("tr_anew_" + std::to_string(n++));
    transfer.wallet_id = record.id;
    transfer.state = "preparing";
    ASSERT_TRUE(create_transfer(service_->store(), transfer).has_value());
    transfer.workflow_json = encode_preparation_workflow(workflow("", 0)).value();

    // Asked again after the refusal, the node does not hold the final. That is what allows its
    // release; a final that might still be mined would block a new one.
    node_.answer_results("gettxstatus", {tx_status("not_found")});
    node_.answer_bodies("sendrawmuroknativetransaction", {c.refusal});
    ASSERT_TRUE(advance(transfer));
    const Transfer left = stored(transfer.id);
    EXPECT_EQ(left.state, "preparing");
    EXPECT_EQ(left.txid, "") << "the refused final was kept on the row";

    // The node takes what it is sent from now on.
    node_.answer_results("sendrawmuroknativetransaction", {R"({"accepted":true,"state":"pending","txid":"ab"})"});
    // The status turns to "in the pool" only once something has been sent, so the step cannot
    // mistake the earlier, refused final for one the node holds.
    node_.answer_results_once_called("sendrawmuroknativetransaction", "gettxstatus", {tx_status("mempool_v21")});
    const std::size_t builds_before = builds_.orders.size();
    const int sent_before = node_.calls("sendrawmuroknativetransaction");
    // Keeps the refused transaction as it was sent, to tell a new final from a second broadcast of
    // the old one.
    const std::string refused_final = node_.last_params("sendrawmuroknativetransaction");
    ASSERT_TRUE(advance(transfer));
    EXPECT_GT(builds_.orders.size(), builds_before) << "no new final was built";
    // Exactly one more broadcast: sending the refused final again before the new one would make it
    // two.
    ASSERT_EQ(node_.calls("sendrawmuroknativetransaction"), sent_before + 1);
    EXPECT_NE(node_.last_params("sendrawmuroknativetransaction"), refused_final);
    const Transfer paid = stored(transfer.id);
    // The tentative case gets here too, with its unrelated output still frozen: an unsettled
    // wallet does not stop a final that the node accepts.
    EXPECT_EQ(paid.state, "pending");
    EXPECT_EQ(paid.txid.size(), 64u);
  }
}

}  // namespace
}  // namespace tarvel::merchant
