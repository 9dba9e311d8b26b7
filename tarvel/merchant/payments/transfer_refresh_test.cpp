#include "tarvel/merchant/payments/transfer_refresh.h"

#include <future>
#include <thread>

#include <gmock/gmock.h>

#include "common/clock_test_support.h"
#include "common/expected_test_support.h"
#include "common/hex.h"
#include "tarvel/merchant/payments/journaled_send.h"
#include "tarvel/merchant/payments/preparation_workflow.h"
#include "tarvel/merchant/payments/split_payments.h"
#include "tarvel/merchant/routes/transfer_test_support.h"
#include "tarvel/merchant/store/split_plans.h"
#include "tarvel/merchant/store/transfer_attempts.h"
#include "tarvel/merchant/store/transfers.h"
#include "tarvel/merchant/store/workflow_jobs.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/wallet/fee/ring_send.h"
#include "tarvel/wallet/send/journal.h"
#include "tarvel/wallet/send/stalled_sends.h"

namespace tarvel::merchant {
namespace {

using namespace std::chrono_literals;
using testing::kTVL;
using testing::tx_status_result;

class TransferRefreshing : public testing::OpenTransferHarness {
 protected:
  TransferRefresh refresh(const Transfer& t) { return refresh_transfer(*service_, shop_.merchant.id, t.id); }
  common::Result<Transfer> cancel(const Transfer& t) { return cancel_transfer(*service_, shop_.merchant.id, t.id); }

  // The wallet's spendable outputs, in the order it lists them, as many as it takes to reach `total`.
  std::vector<wallet::OwnedOutput> smallest_outputs_paying(std::uint64_t total) {
    std::vector<wallet::OwnedOutput> picked;
    std::uint64_t sum = 0;
    const std::vector<wallet::OwnedOutput> spendable = fixture().open().store->list_spendable().value();
    for (const wallet::OwnedOutput& output : spendable) {
      if (sum >= total) break;
      picked.push_back(output);
      sum += output.amount;
    }
    EXPECT_GE(sum, total) << "the wallet cannot pay " << total;
    return picked;
  }
};

// A transaction the node cannot find, and that its re-send cannot place (an input spent by another
// transaction in the pool), is dropped two hours after its transfer's creation, and only then: the
// transfer fails with the drop reason, its journal entry is closed, its input is spendable again and
// the failure is announced. A "sending" transfer whose broadcast never reached the node is dropped
// alike.
TEST_F(TransferRefreshing, UnknownTransactionIsDroppedAtTwoHours) {
  const struct {
    std::string_view state;
    common::Duration age;
    std::string_view state_after;
    std::string_view status_after;
  } cases[] = {
      {"pending", 2h - 1min, "pending", "rejected"},
      {"pending", 2h, "failed", "expired_dropped"},
      {"sending", 2h - 1min, "sending", "rejected"},
      {"sending", 2h, "failed", "expired_dropped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.state, c.age.count()));
    const std::string key = new_id("key");
    node_.answer_results("sendrawmuroknativetransaction", {R"({"accepted":true,"state":"accepted"})"});
    const Transfer t = put(c.state, send(key), c.age);
    const auto frozen_before = fixture().frozen_gidxs().size();
    answer_next("gettxstatus", {tx_status_result("not_found")});
    node_.answer_bodies("sendrawmuroknativetransaction",
                        {wallet::testing::ScriptedNode::refusal("key_image_mempool_conflict")});

    const TransferRefresh refreshed = refresh(t);
    ASSERT_FALSE(refreshed.error) << refreshed.error->message();
    ASSERT_TRUE(refreshed.tx_status);
    EXPECT_EQ(refreshed.tx_status->location, c.status_after);
    const Transfer after = *stored(t.id);
    EXPECT_EQ(after.state, c.state_after);
    EXPECT_EQ(after.last_status, c.status_after);
    const bool dropped = c.state_after == "failed";
    // Waiting, the row keeps the node's refusal as its last word.
    EXPECT_EQ(after.last_error, dropped ? kDroppedTxReason : "key_image_mempool_conflict");
    EXPECT_EQ(fixture().frozen_gidxs().size(), dropped ? frozen_before - 1 : frozen_before);
    EXPECT_EQ(journal(key)->state, dropped ? "rejected" : c.state_after);
    EXPECT_EQ(event_types(t.id), dropped ? std::vector<std::string>{"transfer.failed"} : std::vector<std::string>{});
  }
}

// A transaction rejected for a final reason fails its transfer and frees its input, its journal
// entry closed; the failure and a confirmation are each reported once, by the refresh that makes
// them, a confirmation with its time. The reservations follow: released once failed, spent once in
// a block.
TEST_F(TransferRefreshing, NodeLocationsMoveTheTransfer) {
  const Transfer rejected = put("sending", send("rejected"));
  reserve_inputs_of(rejected);
  answer_next("gettxstatus", {tx_status_result("rejected", "precheck: bad ring")});
  ASSERT_FALSE(refresh(rejected).error);
  ASSERT_FALSE(refresh(rejected).error);
  EXPECT_EQ(stored(rejected.id)->state, "failed");
  EXPECT_EQ(stored(rejected.id)->last_error, "precheck: bad ring");
  EXPECT_TRUE(fixture().frozen_gidxs().empty());
  EXPECT_EQ(journal("rejected")->state, "rejected");
  EXPECT_EQ(reservation_states(rejected.id), (std::vector<std::string>{"released"}));
  EXPECT_EQ(event_types(rejected.id), (std::vector<std::string>{"transfer.failed"}));

  const Transfer mined = put("sending", send("mined"));
  reserve_inputs_of(mined);
  answer_next("gettxstatus", {tx_status_result("mempool_v21"), tx_status_result("chain_muroknative")});
  EXPECT_EQ(refresh(mined).transfer->state, "pending");
  EXPECT_EQ(reservation_states(mined.id), (std::vector<std::string>{"broadcasted"}));
  const TransferRefresh confirmed = refresh(mined);
  EXPECT_EQ(confirmed.transfer->state, "confirmed");
  EXPECT_EQ(confirmed.transfer->last_status, "chain_muroknative");
  EXPECT_EQ(confirmed.transfer->confirmed_at, clock_.now());
  EXPECT_EQ(journal("mined")->state, "confirmed");
  clock_.advance(1min);
  EXPECT_EQ(refresh(mined).transfer->confirmed_at, confirmed.transfer->confirmed_at);
  EXPECT_EQ(event_types(mined.id), (std::vector<std::string>{"transfer.confirmed"}));
  EXPECT_EQ(reservation_states(mined.id), (std::vector<std::string>{"spent"}));
}

// A transaction the node lost (a restarted node, a stop before the broadcast) is sent again by the
// refresh from the same bytes, at once and then at most once per ten minutes (but at once, once per
// ten minutes, when the node had taken it and lost it again), with one log line each: the
// journal's bytes, or the row's when the journal lacks the entry, which is then written first and
// holds every input again. What the node then answers decides.
TEST_F(TransferRefreshing, ALostTransactionIsSentAgainOncePerTenMinutes) {
  const struct {
    std::string_view name;
    bool journaled;
    std::uint64_t amount;  // of a transfer only recorded on the row; 15 TVL takes two 10 TVL outputs
    std::size_t inputs;
  } cases[] = {
      {"journaled", true, kTVL, 1},
      {"only recorded on the row", false, kTVL, 1},
      {"only recorded on the row, two inputs", false, 15 * kTVL, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool journaled = c.journaled;
    const std::string key = new_id("key");
    Transfer t;
    if (journaled) {
      t = put("pending", send(key));
    } else {
      // Built and recorded, the process stopped before the journal entry, its claims released since.
      const wallet::WalletRef ref = service_->wallet_ref(record_);
      const std::vector<wallet::OwnedOutput> inputs = smallest_outputs_paying(c.amount + 1000);
      auto built = service_->wallet_builds().build(
          service_->rpc(), ref,
          {.to_address = record_.address, .amount = c.amount, .fee = 1000, .memo = {}, .selected = inputs});
      ASSERT_TRUE(built.tx.has_value()) << built.tx.error().message();
      const wallet::Hash32 built_txid = built.txid.value_or(muroknative::tx_id(*built.tx));
      ASSERT_TRUE(wallet::clear_ring_wallet_frozen_for_tx(ref.dir, built_txid, ref.options));
      t = Transfer{.id = new_id("tr"),
                   .merchant_id = shop_.merchant.id,
                   .wallet_id = record_.id,
                   .to_address = record_.address,
                   .amount = c.amount,
                   .fee = 1000,
                   .fee_mode = "manual",
                   .idempotency_key = key,
                   .txid = common::to_hex(built_txid),
                   .raw_tx_hex = common::to_hex(muroknative::serialize_full(*built.tx)),
                   .state = "sending",
                   .created_at = clock_.now(),
                   .updated_at = clock_.now()};
      ASSERT_TRUE(create_transfer(service_->store(), t));
    }
    const auto txid = *rpcclient::parse_hex32(t.txid);
    const std::string raw = get_transfer_with_raw_tx(service_->store(), t.id).value()->raw_tx_hex;
    const std::string expected_raw = journaled ? journal(key)->raw_tx_hex : raw;
    const int sent_before = node_.calls("sendrawmuroknativetransaction");
    const auto sent = [&] { return node_.calls("sendrawmuroknativetransaction") - sent_before; };
    answer_next("gettxstatus", {tx_status_result("not_found")});
    node_.answer_results_once_called("sendrawmuroknativetransaction", "gettxstatus", {tx_status_result("mempool_v21")});

    const TransferRefresh refreshed = refresh(t);
    ASSERT_FALSE(refreshed.error) << refreshed.error->message();
    EXPECT_EQ(sent(), 1);
    EXPECT_EQ(node_.last_params("sendrawmuroknativetransaction").find(expected_raw.substr(0, 64)), 2u);
    EXPECT_EQ(stored(t.id)->state, "pending");
    EXPECT_EQ(stored(t.id)->last_status, "mempool_v21");
    const auto entry = wallet::find_sent_murok_native(fixture().ref().dir, txid).value();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->rebroadcasts, 1);
    EXPECT_EQ(entry->state, "pending");
    EXPECT_EQ(entry->raw_tx_hex, expected_raw);
    const auto inputs = fixture().open().store->list_tracked_inputs(txid).value();
    ASSERT_EQ(inputs.size(), c.inputs);
    for (const auto& input : inputs) EXPECT_THAT(fixture().frozen_gidxs(), ::testing::Contains(input.gidx));
    EXPECT_EQ(std::count_if(log_lines_.begin(), log_lines_.end(),
                            [&](const std::string& line) {
                              return line.find("sent txid " + t.txid + " again") != std::string::npos;
                            }),
              1);

    // Lost again by a node that had taken it: sent again at once, once per ten minutes. Lost once more
    // meanwhile, it waits out the ten minutes since its last re-send.
    answer_next("gettxstatus", {tx_status_result("not_found")});
    node_.answer_results_once_called("sendrawmuroknativetransaction", "gettxstatus", {tx_status_result("mempool_v21")});
    clock_.advance(1min);
    ASSERT_FALSE(refresh(t).error);
    EXPECT_EQ(sent(), 2);
    EXPECT_EQ(stored(t.id)->last_status, "mempool_v21");
    answer_next("gettxstatus", {tx_status_result("not_found")});
    clock_.advance(1min);
    ASSERT_FALSE(refresh(t).error);
    EXPECT_EQ(sent(), 2);
    clock_.advance(wallet::kRebroadcastInterval - 1min - 1s);
    ASSERT_FALSE(refresh(t).error);
    EXPECT_EQ(sent(), 2);
    clock_.advance(1s);
    node_.answer_results_once_called("sendrawmuroknativetransaction", "gettxstatus", {tx_status_result("mempool_v21")});
    ASSERT_FALSE(refresh(t).error);
    EXPECT_EQ(sent(), 3);
    EXPECT_EQ(stored(t.id)->state, "pending");
    // A creation stopped before its outcome is completed as one: announced, each input reserved.
    EXPECT_EQ(event_types(t.id), journaled ? std::vector<std::string>{} : std::vector<std::string>{"transfer.created"});
    EXPECT_EQ(reservation_states(t.id), std::vector<std::string>(journaled ? 0 : c.inputs, "broadcasted"));
  }
}

// A re-send the node refuses counts only when the node, asked again, does not hold the transaction.
// A re-send whose connection drops unanswered is no refusal at all (the bytes may have reached the
// node), nor is a refusal saying that the node holds it already, which the node then does not
// report: either way the transfer waits, its holds kept, also at the drop age. A refusal that names
// the transaction's own key images (a peer's block took it between the refresh's question and the
// re-send) confirms it once the node, asked again, has it in a block. The node is asked three
// times: by the refresh, before the re-send and after the refusal. (How each refusal of a real node
// settles a transfer: node_refusals_test.cpp.)
TEST_F(TransferRefreshing, ARefusedTransactionSentAgainFailsOnlyWhenTheNodeLacksIt) {
  const struct {
    std::string_view name;
    std::string_view refusal;      // empty: the connection drops unanswered
    std::string_view asked_again;  // the node's location after the refusal
    common::Duration age;          // of the transfer
    std::string_view state;        // the transfer's, and its journal entry's, after the refresh
    std::string_view reservation;
  } cases[] = {
      {"held when asked again", "tx already in pool", "mempool_v21", 0s, "pending", "broadcasted"},
      {"a dropped connection", "", "not_found", 0s, "pending", "broadcasted"},
      {"a dropped connection at the drop age", "", "not_found", kTransferDropAge, "pending", "broadcasted"},
      {"already in the pool at the drop age", "dup_mempool: already in mempool", "mempool_v21", kTransferDropAge,
       "pending", "broadcasted"},
      // The node says it holds it and then does not report it: no one can tell whether it will be
      // mined, so paying it again could pay twice.
      {"already in the pool, then not found, at the drop age", "dup_mempool: already in mempool", "not_found",
       kTransferDropAge, "pending", "broadcasted"},
      {"its own key images, in a block when asked again",
       "key_image_chain_conflict: duplicate murok nullifier/linking tag", "chain_muroknative", 0s, "confirmed",
       "spent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = new_id("key");
    node_.answer_again("sendrawmuroknativetransaction");
    node_.answer_results("sendrawmuroknativetransaction", {R"({"accepted":true,"state":"accepted"})"});
    const Transfer t = put("pending", send(key), c.age);
    reserve_inputs_of(t);
    const auto frozen_before = fixture().frozen_gidxs().size();
    const int asked_before = node_.calls("gettxstatus");
    answer_next("gettxstatus", {tx_status_result("not_found")});
    if (c.refusal.empty()) {
      node_.lose("sendrawmuroknativetransaction");
    } else {
      node_.answer_bodies("sendrawmuroknativetransaction",
                          {wallet::testing::ScriptedNode::refusal(std::string(c.refusal))});
    }
    node_.answer_results_once_called("sendrawmuroknativetransaction", "gettxstatus", {tx_status_result(c.asked_again)});

    const TransferRefresh refreshed = refresh(t);
    ASSERT_FALSE(refreshed.error) << refreshed.error->message();
    EXPECT_EQ(node_.calls("gettxstatus") - asked_before, 3);
    EXPECT_EQ(journal(key)->rebroadcasts, 1);
    const bool confirmed = c.state == "confirmed";
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(stored(t.id)->state, c.state);
      EXPECT_EQ(reservation_states(t.id), std::vector<std::string>{std::string(c.reservation)});
      EXPECT_EQ(event_types(t.id),
                confirmed ? std::vector<std::string>{"transfer.confirmed"} : std::vector<std::string>{});
      EXPECT_EQ(fixture().frozen_gidxs().size(), frozen_before);  // a confirmed one until the wallet's refresh
      EXPECT_EQ(journal(key)->state, c.state);
      ASSERT_FALSE(refresh(t).error);
    }
  }
  node_.answer_again("sendrawmuroknativetransaction");
}

// A node error changes nothing.
TEST_F(TransferRefreshing, NoAnswerLeavesTheTransfer) {
  const Transfer pending = put("pending", send("down"), 3h);
  node_.answer_bodies("gettxstatus", {wallet::testing::ScriptedNode::refusal("node busy")});
  const TransferRefresh failed = refresh(pending);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(stored(pending.id)->state, "pending");
  EXPECT_EQ(fixture().frozen_gidxs().size(), 1u);
}

TEST_F(TransferRefreshing, OnlyTheOwnerReachesATransfer) {
  const Transfer queued = put("queued");
  EXPECT_EQ(refresh_transfer(*service_, "mer_other", queued.id).error->message(), "transfer not owned by merchant");
  EXPECT_EQ(common::testing::error_of(cancel_transfer(*service_, "mer_other", queued.id)).message(),
            "transfer not owned by merchant");
  EXPECT_EQ(refresh_transfer(*service_, shop_.merchant.id, "tr_none").error->message(), "transfer not found");
  EXPECT_EQ(common::testing::error_of(cancel_transfer(*service_, shop_.merchant.id, "tr_none")).message(),
            "transfer not found");
  EXPECT_EQ(stored(queued.id)->state, "queued");
}

// A split stopped midway leaves its parent "preparing" with no workflow: the refresh settles it
// through its children instead of leaving it to block the wallet.
TEST_F(TransferRefreshing, InterruptedSplitParentSettlesThroughItsChildren) {
  const Transfer parent = interrupted_split();

  const TransferRefresh refreshed = refresh(parent);
  ASSERT_FALSE(refreshed.error) << refreshed.error->message();
  EXPECT_TRUE(refreshed.split);
  const Transfer after = *stored(parent.id);
  EXPECT_EQ(after.state, "failed");
  EXPECT_EQ(after.last_error, kInterruptedSplitError);
  EXPECT_EQ(event_types(parent.id), (std::vector<std::string>{"transfer.failed"}));
}

// A creation writes its txid before anything can leave, so a transfer still "queued" without one
// was left by a stop: nothing of it reached the node. The refresh fails it under the wallet's
// lease, with its attempt and its split group (whose children never started), announces it and
// tells the operator, once. A split whose children started is left to its own refresh.
TEST_F(TransferRefreshing, AQueuedTransferLeftByAStopFailsOnce) {
  const Transfer plain = put("queued");
  ASSERT_TRUE(create_transfer_attempt(service_->store(), plain.id, record_.id, "queued").has_value());
  const Transfer split = put("queued");
  const std::string group =
      record_transfer_split_plan(service_->store(), shop_.merchant.id, split.id, 7'500 * kTVL,
                                 split_payment_chunks(7'500 * kTVL))
          .value();
  const Transfer started = put("queued");
  const std::string started_group = split_parent(started, 1);
  const int asked = node_.calls("gettxstatus");

  for (const Transfer* t : {&plain, &split}) {
    SCOPED_TRACE(t->id);
    for (int round = 0; round < 2; ++round) {
      const TransferRefresh refreshed = refresh(*t);
      ASSERT_FALSE(refreshed.error) << refreshed.error->message();
      EXPECT_FALSE(refreshed.tx_status);
      EXPECT_EQ(refreshed.transfer->state, "failed");
    }
    const Transfer after = *stored(t->id);
    EXPECT_EQ(after.last_status, "interrupted-before-broadcast");
    EXPECT_EQ(after.last_error, "interrupted before broadcast: nothing was sent");
    EXPECT_EQ(event_types(t->id), (std::vector<std::string>{"transfer.failed"}));
  }
  EXPECT_EQ(count(fmt::format("SELECT COUNT(1) FROM transfer_attempts WHERE transfer_id = '{}' AND state = 'failed' "
                              "AND error = 'interrupted before broadcast: nothing was sent'",
                              plain.id)),
            1);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(1) FROM transfer_groups WHERE id = '{}' AND state = 'failed'", group)), 1);
  std::vector<std::string> settled;
  for (const std::string& line : log_lines_) {
    if (line.find("settled as failed") != std::string::npos) settled.push_back(line);
  }
  EXPECT_EQ(settled, (std::vector<std::string>{
                         fmt::format("[WARN] merchant transfer {} (wallet {}, key \"\"): settled as failed: interrupted "
                                     "before broadcast: nothing was sent\n",
                                     plain.id, record_.id),
                         fmt::format("[WARN] merchant transfer {} (wallet {}, key \"\"): settled as failed: interrupted "
                                     "before broadcast: nothing was sent\n",
                                     split.id, record_.id)}));

  const TransferRefresh left = refresh(started);
  EXPECT_FALSE(left.error);
  EXPECT_EQ(stored(started.id)->state, "queued");
  EXPECT_TRUE(event_types(started.id).empty());
  EXPECT_EQ(node_.calls("gettxstatus"), asked) << "nothing to ask the node about";
}

class TransferCanceling : public TransferRefreshing {};

TEST_F(TransferCanceling, OnlyQueuedOrPreparingTransfersCanBeCanceled) {
  for (const std::string_view state : {"sending", "pending", "confirmed", "failed", "canceled"}) {
    SCOPED_TRACE(state);
    const Transfer t = put(state, send(new_id("key")));
    const auto frozen = fixture().frozen_gidxs();
    const auto result = cancel(t);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "only queued/preparing transfers can be canceled");
    EXPECT_EQ(stored(t.id)->state, state);
    EXPECT_EQ(fixture().frozen_gidxs(), frozen);
    EXPECT_TRUE(event_types(t.id).empty());
  }
  const auto canceled = cancel(put("queued"));
  ASSERT_TRUE(canceled.has_value()) << canceled.error().message();
  EXPECT_EQ(canceled->state, "canceled");
  EXPECT_EQ(canceled->last_status, "user-canceled");
  EXPECT_EQ(canceled->last_error, "automatic preparation canceled by user; locked outputs released");
  EXPECT_EQ(event_types(canceled->id), (std::vector<std::string>{"transfer.canceled"}));
}

// The stage's hold is let go only when the node does not hold its transaction: money in the pool
// or a block, or a node that cannot say, keeps the inputs frozen.
TEST_F(TransferCanceling, StageHoldIsReleasedOnlyWhenTheNodeLacksIt) {
  const struct {
    std::string_view answer;  // empty: the node fails the lookup
    bool released;
  } cases[] = {
      {R"({"state":"not_found","location":"not_found","txid":""})", true},
      {R"({"state":"not_found","location":"","txid":""})", true},
      {R"({"state":"rejected","location":"rejected","txid":""})", true},
      {R"({"state":"pending","location":"mempool_v21","txid":""})", false},
      {R"({"state":"confirmed","location":"chain","txid":""})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const std::string stage = send(new_id("stage"));
    const Transfer t = preparing(stage);
    const auto frozen_before = fixture().frozen_gidxs().size();
    // The wallet's sync after the cancel finds every transaction still in the pool.
    using wallet::testing::ScriptedNode;
    std::vector<std::string> bodies(static_cast<std::size_t>(node_.calls("gettxstatus")), "null");
    bodies.push_back(c.answer.empty() ? ScriptedNode::refusal("node busy") : ScriptedNode::answer(std::string(c.answer)));
    bodies.push_back(ScriptedNode::answer(tx_status_result("mempool_v21")));
    node_.answer_bodies("gettxstatus", bodies);

    const auto canceled = cancel(t);
    ASSERT_TRUE(canceled.has_value()) << canceled.error().message();
    EXPECT_EQ(canceled->state, "canceled");
    EXPECT_EQ(fixture().frozen_gidxs().size(), c.released ? frozen_before - 1 : frozen_before);
    EXPECT_EQ(tracked_inputs(stage), c.released ? 0u : 1u);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(1) FROM wallet_preparation_jobs WHERE transfer_id = '{}' AND state = "
                                "'canceled'",
                                t.id)),
              1);
  }
}

// A preparing transfer whose final was recorded (and may have left) settles that final before a
// cancel: a final the node holds moves the transfer on, and the cancel is refused; one the node
// refused for good is cleared with its inputs, and the cancel goes through.
TEST_F(TransferCanceling, ARecordedFinalIsSettledBeforeTheCancel) {
  const struct {
    std::string_view name;
    std::string_view status_after_send;  // of the final once it is sent again
    std::string_view refusal;            // the node's answer to it; empty: taken
    std::string_view state_after;
  } cases[] = {
      {"held by the node", "mempool_v21", "", "pending"},
      {"refused for good", "not_found", "key_image_chain_conflict: duplicate murok nullifier", "canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node_.answer_results("sendrawmuroknativetransaction", {R"({"accepted":true,"state":"accepted"})"});
    const std::string stage = send(new_id("stage"));
    const Transfer t = preparing(stage);
    const std::string final_key = new_id("final");
    const std::string final_txid = send(final_key);
    const std::string raw = journal(final_key)->raw_tx_hex;
    ASSERT_TRUE(update_transfer_execution(service_->store(), t.id, {.state = "preparing", .txid = final_txid}, raw));
    answer_next("gettxstatus", {tx_status_result("not_found")});
    if (!c.refusal.empty()) {
      node_.answer_bodies("sendrawmuroknativetransaction",
                          {wallet::testing::ScriptedNode::refusal(std::string(c.refusal))});
    }
    node_.answer_results_once_called("sendrawmuroknativetransaction", "gettxstatus",
                                     {tx_status_result(c.status_after_send)});

    const auto canceled = cancel(t);
    const Transfer after = *stored(t.id);
    EXPECT_EQ(after.state, c.state_after);
    if (c.state_after == "canceled") {
      ASSERT_TRUE(canceled.has_value()) << canceled.error().message();
      EXPECT_EQ(after.txid, "");
      EXPECT_FALSE(wallet::may_send_again(*journal(final_key))) << journal(final_key)->state;
    } else {
      ASSERT_FALSE(canceled.has_value());
      EXPECT_TRUE(canceled.error().is(kTransferNotCancelableError)) << canceled.error().message();
      EXPECT_EQ(after.txid, final_txid);
      EXPECT_EQ(event_types(t.id), (std::vector<std::string>{"transfer.created"}));
    }
  }
}

// The cancel is written before the hold is let go: while the node is being asked about the
// stage the transfer already reads "canceled" and the inputs are still frozen.
TEST_F(TransferCanceling, StateIsWrittenBeforeTheHoldIsReleased) {
  const Transfer t = preparing(send("stage"));
  answer_next("gettxstatus", {tx_status_result("")});
  node_.hold("gettxstatus");
  auto canceling = std::async(std::launch::async, [&] { return cancel(t); });
  node_.wait_for_held("gettxstatus");
  EXPECT_EQ(stored(t.id)->state, "canceled");
  EXPECT_EQ(fixture().frozen_gidxs().size(), 1u);
  node_.release("gettxstatus");
  ASSERT_TRUE(canceling.get().has_value());
  EXPECT_TRUE(fixture().frozen_gidxs().empty());
}

// A cancel waiting for the wallet's lease while the advance moves the transfer on to "sending" is
// refused by the store and lets go of nothing the sent stage holds.
TEST_F(TransferCanceling, CancelRacingAnAdvanceReleasesNothing) {
  const Transfer t = preparing(send("stage"));
  answer_next("gettxstatus", {tx_status_result("")});
  std::promise<void> held;
  std::promise<void> go;
  bool advanced = false;  // the advance's workflow ran; read once `held` is set
  std::jthread advance([&] {
    (void)service_->wallet_locks().with_wallet_workflow_lock(record_.id, "prepare-advance", t.id, [&](auto) {
      advanced = true;
      held.set_value();
      go.get_future().wait();
      EXPECT_TRUE(update_transfer_workflow(service_->store(), t.id, "sending", "final-sent", "", "").has_value());
      return WorkflowResult{};
    });
    if (!advanced) held.set_value();
  });
  held.get_future().wait();
  if (!advanced) {
    advance.join();
    FAIL() << "the advance did not get the wallet's lease";
  }

  // Whichever comes first: the cancel waiting for the lease (next to the lease's renewal, the
  // clock's second sleeper), or the cancel ending without having waited.
  common::Result<Transfer> result = std::unexpected(common::Error("not run"));
  {
    common::testing::ClockedCall canceling(clock_, [&] { result = cancel(t); });
    const bool cancel_waits = canceling.waits(2);
    go.set_value();
    advance.join();
    EXPECT_TRUE(cancel_waits) << "the cancel did not wait for the wallet's lease";
    // Past the cancel's deadline: its next attempt takes the lease the advance has let go, or, with
    // a broken lease, gives up; either way the cancel returns.
    clock_.advance(WalletLockTiming{}.deadline + WalletLockTiming{}.retry_pause);
    canceling.ends(WalletLockTiming{}.deadline, "the cancel, past the lease's wait,");
  }

  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is(kIllegalTransferTransitionError)) << result.error().message();
  const auto after = stored(t.id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, "sending");
  EXPECT_EQ(fixture().frozen_gidxs().size(), 1u);
  const auto stage = journal("stage");
  ASSERT_TRUE(stage);
  EXPECT_EQ(stage->state, "pending");
  EXPECT_TRUE(event_types(t.id).empty());
}

// A split whose child reached the node cannot be canceled (a retry would pay again); one with
// nothing sent can.
TEST_F(TransferCanceling, SplitParentWithABroadcastChildIsRefused) {
  const Transfer paid = put("preparing");
  split_parent(paid, 1);
  const auto refused = cancel(paid);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "split payment has broadcast children and cannot be canceled");
  EXPECT_EQ(stored(paid.id)->state, "preparing");
  EXPECT_EQ(fixture().frozen_gidxs().size(), 1u);

  const Transfer unsent = put("queued");
  split_parent(unsent, 0);
  const auto canceled = cancel(unsent);
  ASSERT_TRUE(canceled.has_value()) << canceled.error().message();
  EXPECT_EQ(canceled->state, "canceled");
}

// The re-send of a lost transaction waits for the wallet's lease: a creation holding it may be
// broadcasting that very transaction, and a re-send racing it would make the node refuse the
// creation's broadcast as a duplicate. Nothing reaches the node while the lease is held; once it is
// let go, the refresh asks the node again, finds the creation's broadcast and sends nothing.
TEST_F(TransferRefreshing, ALostTransactionIsSentAgainOnlyUnderTheWalletsLease) {
  const std::string key = new_id("key");
  const Transfer t = put("pending", send(key));
  const std::string raw = journal(key)->raw_tx_hex;
  const int sent_before = node_.calls("sendrawmuroknativetransaction");
  const auto sent = [&] { return node_.calls("sendrawmuroknativetransaction") - sent_before; };
  answer_next("gettxstatus", {tx_status_result("not_found")});
  node_.answer_results_once_called("sendrawmuroknativetransaction", "gettxstatus", {tx_status_result("mempool_v21")});

  std::promise<void> held;
  std::promise<void> broadcast;
  bool leased = false;  // the creation's workflow ran; read once `held` is set
  int sent_while_held = -1;
  std::jthread creation([&] {
    (void)service_->wallet_locks().with_wallet_workflow_lock(record_.id, "send", key, [&](auto) {
      leased = true;
      held.set_value();
      broadcast.get_future().wait();
      sent_while_held = sent();
      EXPECT_TRUE(service_->rpc().send_raw_murok_native_transaction(raw).has_value());
      return WorkflowResult{};
    });
    if (!leased) held.set_value();
  });
  held.get_future().wait();
  if (!leased) {
    creation.join();
    FAIL() << "the creation did not get the wallet's lease";
  }

  // The refresh waits for the lease next to the lease's renewal (the clock's second sleeper), or
  // ends without having waited.
  TransferRefresh refreshed;
  {
    common::testing::ClockedCall refreshing(clock_, [&] { refreshed = refresh(t); });
    const bool refresh_waits = refreshing.waits(2);
    broadcast.set_value();
    creation.join();
    EXPECT_TRUE(refresh_waits) << "the refresh did not wait for the wallet's lease";
    EXPECT_EQ(sent_while_held, 0) << "a re-send reached the node while the creation held the lease";
    // Past the refresh's retry pause: its next attempt takes the lease the creation let go.
    clock_.advance(WalletLockTiming{}.retry_pause);
    refreshing.ends(WalletLockTiming{}.deadline, "the refresh, once the creation let the lease go,");
  }

  ASSERT_FALSE(refreshed.error) << refreshed.error->message();
  EXPECT_EQ(sent(), 1) << "only the creation's broadcast reaches the node";
  EXPECT_EQ(journal(key)->rebroadcasts, 0);
  const Transfer after = *stored(t.id);
  EXPECT_EQ(after.state, "pending");
  EXPECT_EQ(after.last_status, "mempool_v21");
  EXPECT_TRUE(event_types(t.id).empty());
}

// A journal entry its sender closed (the wallet's "rejected", the service's "failed" or
// "canceled") is never sent again by the refresh of a transfer the node lost, pass after pass:
// the transfer waits, its input held, and is dropped two hours after its creation, letting go of
// what it held.
TEST_F(TransferRefreshing, AClosedJournalEntryIsNeverSentAgainAndDroppedAtTwoHours) {
  for (const std::string_view closed :
       {wallet::kSentStateRejected, std::string_view("failed"), std::string_view("canceled")}) {
    SCOPED_TRACE(closed);
    const std::string key = new_id("key");
    const Transfer t = put("pending", send(key));
    reserve_inputs_of(t);
    const auto txid = *rpcclient::parse_hex32(t.txid);
    ASSERT_TRUE(wallet::update_sent_murok_native_state(fixture().ref().dir, txid, closed, "rejected", "closed"));
    const auto frozen_before = fixture().frozen_gidxs().size();
    const int sent_before = node_.calls("sendrawmuroknativetransaction");
    answer_next("gettxstatus", {tx_status_result("not_found")});

    for (const common::Duration step : {common::Duration::zero(), common::Duration(wallet::kRebroadcastInterval),
                                        common::Duration(kTransferDropAge - wallet::kRebroadcastInterval - 1s)}) {
      clock_.advance(step);
      const TransferRefresh refreshed = refresh(t);
      ASSERT_FALSE(refreshed.error) << refreshed.error->message();
      EXPECT_EQ(node_.calls("sendrawmuroknativetransaction"), sent_before) << "a closed entry was sent again";
      EXPECT_EQ(stored(t.id)->state, "pending");
      EXPECT_EQ(reservation_states(t.id), std::vector<std::string>{"broadcasted"});
      EXPECT_EQ(fixture().frozen_gidxs().size(), frozen_before);
      EXPECT_TRUE(event_types(t.id).empty());
    }

    clock_.advance(1s);
    ASSERT_FALSE(refresh(t).error);
    EXPECT_EQ(node_.calls("sendrawmuroknativetransaction"), sent_before) << "a closed entry was sent again";
    const Transfer after = *stored(t.id);
    EXPECT_EQ(after.state, "failed");
    EXPECT_EQ(after.last_status, "expired_dropped");
    EXPECT_EQ(after.last_error, kDroppedTxReason);
    EXPECT_EQ(reservation_states(t.id), std::vector<std::string>{"released"});
    EXPECT_EQ(fixture().frozen_gidxs().size(), frozen_before - 1);
    EXPECT_EQ(journal(key)->state, "rejected");
    EXPECT_EQ(event_types(t.id), std::vector<std::string>{"transfer.failed"});
  }
}

// A wallet that cannot be opened is no answer about a lost payout: while another connection holds
// the shop wallet's write lock past its busy timeout, a two-hour-old payout the node lost is not
// sent again, nor dropped, nor failed; the line says why. Once the lock is gone the next refresh
// sends it again, and the node's answer to that decides. A journal that lacks the entry and cannot
// take the row's bytes is no answer either, nor is a row that cannot be read when the journal lacks
// the entry (a stop came between the row's "sending" and the journal's write).
TEST_F(TransferRefreshing, AnUnopenedWalletDelaysTheResendAndNeverDropsThePayout) {
  enum class Unusable { write_lock, entry_refused, row_unread };
  const struct {
    const char* name;
    Unusable unusable;
    const char* said;     // in the line that says why
    std::string refusal;  // of the re-send once the wallet is usable; empty: taken
    const char* state;    // the transfer's after that re-send
  } rows[] = {
      {"locked, then taken", Unusable::write_lock, "database is locked", "", "pending"},
      {"the entry cannot be written, then refused for a pool conflict", Unusable::entry_refused, "disk full",
       "key_image_mempool_conflict: duplicate murok nullifier/linking tag", "failed"},
      {"the entry missing and the row not read, then taken", Unusable::row_unread, "no such column", "", "pending"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string key = new_id("key");
    node_.answer_results("sendrawmuroknativetransaction", {R"({"accepted":true,"state":"accepted"})"});
    const std::string txid = send(key);
    const std::string raw_hex = journal(key)->raw_tx_hex;
    const Transfer t = put("pending", txid, kTransferDropAge);
    reserve_inputs_of(t);
    raw().exec("UPDATE transfers SET raw_tx_hex = '" + raw_hex + "' WHERE id = '" + t.id + "'");
    const auto frozen_before = fixture().frozen_gidxs().size();
    const int sent_before = node_.calls("sendrawmuroknativetransaction");
    const std::size_t lines_before = log_lines_.size();
    answer_next("gettxstatus", {tx_status_result("not_found")});

    SQLite::Database wallet_db(fixture().open().database_path.string(), SQLite::OPEN_READWRITE);
    switch (row.unusable) {
      case Unusable::write_lock: wallet_db.exec("BEGIN IMMEDIATE"); break;
      case Unusable::entry_refused:
        wallet_db.exec("DELETE FROM sent_transactions WHERE txid = '" + txid +
                       "'; CREATE TRIGGER refuse_entry BEFORE INSERT ON sent_transactions BEGIN SELECT "
                       "RAISE(ABORT, 'disk full'); END;");
        break;
      case Unusable::row_unread:
        // The read of the row's bytes fails; the transfer's other reads and writes do not touch them.
        wallet_db.exec("DELETE FROM sent_transactions WHERE txid = '" + txid + "'");
        raw().exec("ALTER TABLE transfers RENAME COLUMN raw_tx_hex TO raw_tx_hex_hidden");
        break;
    }
    ASSERT_FALSE(refresh(t).error);
    switch (row.unusable) {
      case Unusable::write_lock: wallet_db.exec("ROLLBACK"); break;
      case Unusable::entry_refused: wallet_db.exec("DROP TRIGGER refuse_entry"); break;
      case Unusable::row_unread: raw().exec("ALTER TABLE transfers RENAME COLUMN raw_tx_hex_hidden TO raw_tx_hex"); break;
    }
    EXPECT_EQ(node_.calls("sendrawmuroknativetransaction"), sent_before);
    EXPECT_EQ(stored(t.id)->state, "pending");
    EXPECT_TRUE(event_types(t.id).empty());
    EXPECT_EQ(reservation_states(t.id), std::vector<std::string>{"broadcasted"});
    EXPECT_EQ(fixture().frozen_gidxs().size(), frozen_before);
    const std::string unusable = "merchant transfer " + t.id + ": txid " + txid +
                                 ": not sent again this pass, the wallet's journal is not usable: ";
    const auto said = std::find_if(log_lines_.begin() + static_cast<std::ptrdiff_t>(lines_before), log_lines_.end(),
                                   [&](const std::string& line) { return line.find(unusable) != std::string::npos; });
    ASSERT_NE(said, log_lines_.end());
    EXPECT_THAT(*said, ::testing::HasSubstr(row.said));

    if (row.refusal.empty()) {
      node_.answer_results("sendrawmuroknativetransaction", {R"({"accepted":true,"state":"accepted"})"});
    } else {
      node_.answer_bodies("sendrawmuroknativetransaction", {wallet::testing::ScriptedNode::refusal(row.refusal)});
    }
    node_.answer_results_once_called("sendrawmuroknativetransaction", "gettxstatus",
                                     {tx_status_result(row.refusal.empty() ? "mempool_v21" : "not_found")});
    ASSERT_FALSE(refresh(t).error);
    EXPECT_EQ(node_.calls("sendrawmuroknativetransaction"), sent_before + 1);
    const bool failed = std::string_view(row.state) == "failed";
    EXPECT_EQ(stored(t.id)->state, row.state);
    const auto entry = wallet::find_sent_murok_native(fixture().ref().dir, *rpcclient::parse_hex32(txid)).value();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->state, failed ? "rejected" : "pending");
    EXPECT_EQ(reservation_states(t.id), std::vector<std::string>{failed ? "released" : "broadcasted"});
    EXPECT_EQ(fixture().frozen_gidxs().size(), failed ? frozen_before - 1 : frozen_before);
    EXPECT_EQ(event_types(t.id), failed ? std::vector<std::string>{"transfer.failed"} : std::vector<std::string>{});
  }
  node_.answer_again("sendrawmuroknativetransaction");
}

// A payout of a wallet whose files the service does not hold (signed by the client) has no journal
// to send it again from: the node lost it, and at two hours it is dropped as ever, with nothing of
// the wallet's to let go (no line says that something is not let go yet).
TEST_F(TransferRefreshing, AnUnopenedClientHeldWalletsLostPayoutIsStillDroppedAtTwoHours) {
  const WalletRecord client_held{.id = new_id("wal"),
                                 .merchant_id = shop_.merchant.id,
                                 .label = "client",
                                 .wallet_dir = (temp_.path() / "no-such-wallet").string(),
                                 .address = record_.address,
                                 .kind = "non_custodial",
                                 .state = "active",
                                 .created_at = clock_.now(),
                                 .updated_at = clock_.now()};
  ASSERT_TRUE(create_wallet(service_->store(), client_held));
  const Transfer t = put_on(client_held, {.state = "pending", .txid = std::string(64, 'c'), .age = kTransferDropAge});
  const int sent_before = node_.calls("sendrawmuroknativetransaction");
  answer_next("gettxstatus", {tx_status_result("not_found")});
  ASSERT_FALSE(refresh(t).error);
  EXPECT_EQ(node_.calls("sendrawmuroknativetransaction"), sent_before);
  EXPECT_EQ(stored(t.id)->state, "failed");
  EXPECT_EQ(stored(t.id)->last_status, "expired_dropped");
  EXPECT_EQ(event_types(t.id), std::vector<std::string>{"transfer.failed"});
  for (const std::string& line : log_lines_) EXPECT_EQ(line.find(t.id), std::string::npos) << line;
}

}  // namespace
}  // namespace tarvel::merchant
