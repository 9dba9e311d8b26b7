#include "tarvel/merchant/payments/split_payments.h"

#include <gmock/gmock.h>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "tarvel/merchant/payments/payout_verdicts.h"
#include "tarvel/merchant/routes/transfer_test_support.h"
#include "tarvel/merchant/store/input_reservations.h"
#include "tarvel/merchant/store/split_plans.h"
#include "tarvel/merchant/store/transfer_attempts.h"
#include "tarvel/wallet/send/journal.h"
#include "tarvel/wallet/send/stalled_sends.h"

namespace tarvel::merchant {
namespace {

using namespace std::chrono_literals;
using testing::kTVL;
using testing::tx_status_result;

TEST(SplitPaymentChunks, WholeChunksInOrderRemainderLast) {
  const struct {
    std::uint64_t amount;
    std::vector<std::uint64_t> chunks;
  } cases[] = {
      {1, {}},
      {kSplitChunk, {}},
      {kSplitChunk + 1, {kSplitChunk, 1}},
      {7'000 * kTVL, {kSplitChunk, kSplitChunk, 1'000 * kTVL}},
      {7'500 * kTVL, {kSplitChunk, kSplitChunk, 1'500 * kTVL}},
      {9'000 * kTVL, {kSplitChunk, kSplitChunk, kSplitChunk}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_payment_chunks(c.amount), c.chunks) << c.amount;
}

class ReservingInputs : public testing::TransferHarness {
 protected:
  // A transaction of the wallet spending its outputs with these gidxs, as a build records it.
  wallet::Hash32 spend(const std::vector<std::uint64_t>& gidxs, std::uint8_t tag) {
    wallet::Hash32 txid{};
    txid.fill(tag);
    auto opened = fixture().open();
    std::vector<wallet::OwnedOutput> inputs;
    const auto spendable = opened.store->list_spendable().value();
    for (const auto& output : spendable) {
      if (std::ranges::find(gidxs, output.gidx) != gidxs.end()) inputs.push_back(output);
    }
    EXPECT_TRUE(opened.store->record_sent_inputs(txid, inputs));
    return txid;
  }
};

// Only outputs no other attempt holds are reserved; a partial reservation is let go at once, so a
// refused transaction holds nothing.
TEST_F(ReservingInputs, ConflictsReserveNothing) {
  const WalletRecord record = add_wallet({100, 200, 300});
  const wallet::Hash32 other = spend({1, 2}, 0xaa);
  const wallet::Hash32 mine = spend({1, 2}, 0xbb);
  const wallet::Hash32 partly = spend({2, 3}, 0xcc);
  const wallet::Hash32 none{};
  auto held = reserve_transfer_inputs(*service_, &record, "tr_other", "att_other", 30min, other);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(held->size(), 2u);

  const struct {
    const wallet::Hash32* txid;
    const char* attempt;
    std::string error;
  } cases[] = {
      {&mine, "att_mine", "input reservation conflict: reserved 0 of 2 selected inputs"},
      {&partly, "att_partly", "input reservation conflict: reserved 1 of 2 selected inputs"},
      {&none, "att_none", "selected inputs unavailable; refusing broadcast without output-level reservation"},
  };
  for (const auto& c : cases) {
    auto reserved = reserve_transfer_inputs(*service_, &record, "tr_mine", c.attempt, 30min, *c.txid);
    ASSERT_FALSE(reserved) << c.attempt;
    EXPECT_EQ(reserved.error().message(), c.error);
  }
  EXPECT_EQ(count("SELECT COUNT(1) FROM input_reservations WHERE transfer_id = 'tr_mine' AND state = 'reserved'"), 0);
  EXPECT_EQ(reservation_states("tr_other"), (std::vector<std::string>{"reserved", "reserved"}));
  EXPECT_EQ(common::testing::error_of(reserve_transfer_inputs(*service_, nullptr, "tr", "att", 30min, mine)).message(),
            "reservation requires wallet and transfer id");
  EXPECT_EQ(common::testing::error_of(reserve_transfer_inputs(*service_, &record, " ", "att", 30min, mine)).message(),
            "reservation requires wallet and transfer id");
}

class SplitPayments : public testing::TransferHarness {
 protected:
  // A stored "queued" parent of `amount` with its plan, paid at a fixed fee of 1000 per child, under
  // the idempotency key `key`.
  struct Split {
    Transfer parent;
    std::string group_id;
    std::vector<std::uint64_t> chunks;
    WorkflowResult result;
  };
  Split pay(const WalletRecord& record, std::uint64_t amount, const std::string& key = "order-7") {
    Split split;
    split.parent = {.id = new_id("tr"),
                    .merchant_id = shop_.merchant.id,
                    .wallet_id = record.id,
                    .to_address = record.address,
                    .amount = amount,
                    .fee_mode = "manual",
                    .fee_safety = 1.0,
                    .idempotency_key = key,
                    .state = "queued",
                    .created_at = clock_.now(),
                    .updated_at = clock_.now()};
    EXPECT_TRUE(create_transfer(service_->store(), split.parent).has_value());
    split.chunks = split_payment_chunks(amount);
    split.group_id =
        record_transfer_split_plan(service_->store(), shop_.merchant.id, split.parent.id, amount, split.chunks)
            .value();
    split.result = execute_split_payment(*service_, &record, &split.parent, split.group_id,
                                         {.to_address = record.address,
                                          .idempotency_key = key,
                                          .manual_fee = 1000,
                                          .fee_safety = 1.0,
                                          .chunks = split.chunks});
    return split;
  }
  std::vector<SplitPaymentChild> children(const Split& split) {
    return list_split_children(service_->store(), split.group_id).value();
  }
  WorkflowResult refresh(const Split& split) {
    const Transfer parent = *stored(split.parent.id);
    return refresh_split_transfer(*service_, &parent);
  }
  // A wallet of three outputs of 4,000 TVL: each pays a chunk with its fee.
  WalletRecord add_chunk_wallet() { return add_wallet(std::vector<std::uint64_t>(3, 4'000 * kTVL)); }
  // The input of each child of the split, in child order, as its journal entry tracks it: the
  // output the child's send froze.
  std::vector<std::uint64_t> child_inputs(const Split& split) {
    std::vector<std::uint64_t> inputs;
    for (const SplitPaymentChild& child : children(split)) {
      const std::vector<std::uint64_t> tracked = inputs_of(child.child_txid);
      EXPECT_EQ(tracked.size(), 1u) << "child " << child.sequence_no;
      inputs.insert(inputs.end(), tracked.begin(), tracked.end());
    }
    return inputs;
  }
};

// Every child broadcast: the parent pends with the sums of its children, each child's outputs are
// held as broadcast, and the journal keys carry the child's number.
TEST_F(SplitPayments, AllChildrenBroadcast) {
  const WalletRecord record = add_chunk_wallet();
  const Split split = pay(record, 7'500 * kTVL);
  ASSERT_FALSE(split.result.error) << split.result.error->message();

  const auto rows = children(split);
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].sequence_no, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(rows[i].amount, split.chunks[i]);
    EXPECT_EQ(rows[i].state, "pending");
    EXPECT_EQ(rows[i].fee, 1000u);
    EXPECT_EQ(rows[i].child_txid.size(), 64u);
  }
  const Transfer parent = *stored(split.parent.id);
  EXPECT_EQ(parent.state, "pending");
  EXPECT_EQ(parent.last_status, "split-payment-broadcasted");
  EXPECT_EQ(parent.fee, 3000u);
  EXPECT_EQ(parent.vweight, 3u * 4096u);
  EXPECT_EQ(reservation_states(parent.id), (std::vector<std::string>(3, "broadcasted")));
  EXPECT_EQ(event_types(parent.id), (std::vector<std::string>{"transfer.created"}));
  auto journal = wallet::find_sent_murok_native_by_idempotency_key(fixture().ref().dir, "order-7:split:2");
  ASSERT_TRUE(journal && *journal);
  EXPECT_EQ(common::to_hex((*journal)->txid), rows[1].child_txid);
  EXPECT_EQ((*journal)->sent_amount, 3'000 * kTVL);
}

// Child 2 cannot be built, its chunk covered by no output left: child 1's money is on its way, so
// the parent waits for it instead of failing, holds nothing for child 2, and fails once child 1 has
// settled, naming it as paid.
TEST_F(SplitPayments, ChildFailingAfterABroadcastChildKeepsTheParentUntilItSettles) {
  const WalletRecord record = add_wallet({4'000 * kTVL, 1'000 * kTVL});
  const std::string short_of_funds = "insufficient funds: need=300000001000 have=0";
  const Split split = pay(record, 7'500 * kTVL);
  ASSERT_TRUE(split.result.error);
  EXPECT_EQ(split.result.error->message(), short_of_funds);

  const auto rows = children(split);
  EXPECT_EQ(rows[0].state, "pending");
  EXPECT_EQ(rows[1].state, "failed");
  EXPECT_TRUE(rows[1].child_txid.starts_with("split_")) << rows[1].child_txid;
  EXPECT_EQ(rows[2].state, "queued");
  Transfer parent = *stored(split.parent.id);
  EXPECT_EQ(parent.state, "pending");
  EXPECT_EQ(parent.last_error, "child 2/3 failed before broadcast: " + short_of_funds);
  EXPECT_EQ(reservation_states(parent.id), (std::vector<std::string>{"broadcasted"}));
  EXPECT_EQ(fixture().frozen_gidxs(), (std::vector<std::uint64_t>{1}));
  EXPECT_TRUE(event_types(parent.id).empty());

  answer_next("gettxstatus", {tx_status_result("mempool_v21")});
  EXPECT_EQ(refresh(split).transfer->state, "pending");
  answer_next("gettxstatus", {tx_status_result("chain")});
  const WorkflowResult settled = refresh(split);
  ASSERT_FALSE(settled.error);
  EXPECT_EQ(settled.transfer->state, "failed");
  EXPECT_EQ(settled.transfer->last_error,
            "split payment incomplete: paid 3000 TVL of 7500 TVL (child 1/3); child 2/3 failed: " + short_of_funds +
                "; child 3/3 was never sent");
  refresh(split);
  EXPECT_EQ(event_types(parent.id), (std::vector<std::string>{"transfer.failed"}));
}

// Nothing was broadcast when the first child fails: the parent fails at once.
TEST_F(SplitPayments, FirstChildFailingFailsTheParentAtOnce) {
  const WalletRecord record = add_chunk_wallet();
  node_.answer_bodies("sendrawmuroknativetransaction", {wallet::testing::ScriptedNode::refusal("bad ring")});
  answer_next("gettxstatus", {tx_status_result("not_found")});
  const Split split = pay(record, 7'500 * kTVL);
  ASSERT_TRUE(split.result.error);
  const Transfer parent = *stored(split.parent.id);
  EXPECT_EQ(parent.state, "failed");
  EXPECT_EQ(parent.last_status, "split-child-broadcast-failed");
  EXPECT_TRUE(parent.last_error.starts_with("child 1/3 broadcast failed: node RPC sendrawmuroknativetransaction "
                                            "failed: bad ring"))
      << parent.last_error;
  EXPECT_EQ(reservation_states(parent.id), (std::vector<std::string>{"released"}));
  EXPECT_TRUE(fixture().frozen_gidxs().empty());
  EXPECT_EQ(event_types(parent.id), (std::vector<std::string>{"transfer.failed"}));
  EXPECT_EQ(children(split)[2].state, "queued");
}

// The parent waits while any child is in the pool and confirms once, when the last one does.
TEST_F(SplitPayments, ParentConfirmsOnceWhenEveryChildConfirmed) {
  const WalletRecord record = add_chunk_wallet();
  const Split split = pay(record, 7'500 * kTVL);
  ASSERT_FALSE(split.result.error);

  answer_next("gettxstatus", {tx_status_result("chain"), tx_status_result("chain_muroknative"),
                              tx_status_result("mempool_v21")});
  WorkflowResult waiting = refresh(split);
  EXPECT_EQ(waiting.transfer->state, "pending");
  EXPECT_EQ(waiting.transfer->last_status, "split-payment-pending");
  EXPECT_TRUE(waiting.details->contains("split_children"));

  answer_next("gettxstatus", {tx_status_result("chain")});
  const WorkflowResult confirmed = refresh(split);
  EXPECT_EQ(confirmed.transfer->state, "confirmed");
  EXPECT_EQ(confirmed.transfer->last_status, "split-payment-confirmed");
  refresh(split);
  EXPECT_EQ(event_types(split.parent.id), (std::vector<std::string>{"transfer.created", "transfer.confirmed"}));
  EXPECT_EQ(reservation_states(split.parent.id), (std::vector<std::string>(3, "spent")));
  EXPECT_EQ(count("SELECT COUNT(1) FROM transfer_groups WHERE state = 'confirmed'"), 1);
}

// A split settles by what each chunk came to, a chunk the runtime pass said something of
// (payout_verdicts.h) counted as that says: one paid again after its block left is paid, so a split
// whose every chunk is paid confirms; one refused after its block left is not, and the failed parent
// names it.
TEST_F(SplitPayments, AChunkThePassSaidSomethingOfCountsAsItSaysWhenTheParentSettles) {
  const struct {
    const char* name;
    PayoutVerdict said;
    const char* state;  // the parent's once settled
  } rows[] = {
      {"paid again after its block left", PayoutVerdict::mined_again, "confirmed"},
      {"refused after its block left", PayoutVerdict::refused_after_left, "failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const WalletRecord record = add_chunk_wallet();
    const Split split = pay(record, 7'500 * kTVL, row.name);
    ASSERT_FALSE(split.result.error);
    const std::vector<SplitPaymentChild> sent = children(split);
    ASSERT_EQ(sent.size(), 3u);
    const std::string said = verdict_sentence(row.said, sent[0].child_txid);
    ASSERT_TRUE(update_split_child(service_->store(), sent[0].id, "", "confirmed", said, 0));
    for (std::size_t n = 1; n < sent.size(); ++n) {
      ASSERT_TRUE(update_split_child(service_->store(), sent[n].id, "", "confirmed", "", 0));
    }

    const WorkflowResult settled = refresh(split);
    ASSERT_FALSE(settled.error) << settled.error->message();
    EXPECT_EQ(settled.transfer->state, row.state);
    EXPECT_EQ(settled.transfer->last_error,
              row.said == PayoutVerdict::mined_again
                  ? ""
                  : "split payment incomplete: paid 4500 TVL of 7500 TVL (child 2/3, child 3/3); child 1/3 (txid " +
                        sent[0].child_txid +
                        ") was confirmed, but its block left the chain and it was refused: it "
                        "is not paid now");
  }
}

// A child the node never reports counts as dropped two hours after the parent's creation: its
// outputs are freed and the parent settles.
TEST_F(SplitPayments, ChildTheNodeLostIsDroppedAfterTwoHours) {
  const WalletRecord record = add_chunk_wallet();
  const Split split = pay(record, 4'000 * kTVL);
  ASSERT_FALSE(split.result.error);
  const std::vector<std::uint64_t> inputs = child_inputs(split);
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_THAT(fixture().frozen_gidxs(), ::testing::UnorderedElementsAreArray(inputs));

  // The lost child's re-send meets another spend of its input in the pool: it waits until a re-send
  // due two hours on meets it again.
  node_.answer_bodies(
      "sendrawmuroknativetransaction",
      {wallet::testing::ScriptedNode::refusal("key_image_mempool_conflict: duplicate murok nullifier")});
  clock_.advance(2h - 1s);
  answer_next("gettxstatus", {tx_status_result("chain"), tx_status_result("")});
  EXPECT_EQ(refresh(split).transfer->state, "pending");
  clock_.advance(wallet::kRebroadcastInterval);
  answer_next("gettxstatus", {tx_status_result("")});
  const WorkflowResult settled = refresh(split);
  EXPECT_EQ(settled.transfer->state, "failed");
  EXPECT_EQ(children(split)[1].last_error, kDroppedTxReason);
  EXPECT_EQ(reservation_states(split.parent.id), (std::vector<std::string>{"spent", "released"}));
  EXPECT_EQ(fixture().frozen_gidxs(), (std::vector<std::uint64_t>{inputs[0]}));
  EXPECT_EQ(event_types(split.parent.id), (std::vector<std::string>{"transfer.created", "transfer.failed"}));
}

// A broadcast child the node lost is sent again from its journal entry: once, with the child's own
// bytes, and the child pends with the node's new answer, its reservation held.
TEST_F(SplitPayments, AChildTheNodeLostIsSentAgainFromItsJournal) {
  const WalletRecord record = add_chunk_wallet();
  const Split split = pay(record, 4'000 * kTVL);
  ASSERT_FALSE(split.result.error);
  const std::vector<std::uint64_t> inputs = child_inputs(split);
  ASSERT_EQ(inputs.size(), 2u);
  const auto journaled = wallet::find_sent_murok_native_by_idempotency_key(fixture().ref().dir, "order-7:split:2");
  ASSERT_TRUE(journaled && *journaled);
  const int sent_before = node_.calls("sendrawmuroknativetransaction");

  // Child 1 is in the pool; child 2 the node lacks until it is sent again.
  answer_next("gettxstatus", {tx_status_result("mempool_v21"), tx_status_result("")});
  node_.answer_results_once_called("sendrawmuroknativetransaction", "gettxstatus", {tx_status_result("mempool_v21")});
  const WorkflowResult refreshed = refresh(split);
  ASSERT_FALSE(refreshed.error) << refreshed.error->message();

  ASSERT_EQ(node_.calls("sendrawmuroknativetransaction"), sent_before + 1);
  EXPECT_NE(node_.last_params("sendrawmuroknativetransaction").find((*journaled)->raw_tx_hex), std::string::npos);
  const auto rows = children(split);
  EXPECT_EQ(rows[1].state, "pending");
  EXPECT_EQ(rows[1].last_error, "");
  EXPECT_EQ(refreshed.transfer->state, "pending");
  EXPECT_EQ(reservation_states(split.parent.id), (std::vector<std::string>(2, "broadcasted")));
  EXPECT_THAT(fixture().frozen_gidxs(), ::testing::UnorderedElementsAreArray(inputs));
}

// A lost child whose re-send the node refuses for good (its input spent on chain), and which the
// node, asked again, does not hold, fails: its reservation released, its input unfrozen, its journal
// entry closed, and the parent settled with the split's error once the other child is mined.
TEST_F(SplitPayments, AChildRefusedForGoodFailsAndFreesItsInputs) {
  const WalletRecord record = add_chunk_wallet();
  const Split split = pay(record, 4'000 * kTVL);
  ASSERT_FALSE(split.result.error);
  const std::vector<std::uint64_t> inputs = child_inputs(split);
  ASSERT_EQ(inputs.size(), 2u);
  const std::string refusal = "key_image_chain_conflict: key image spent at height 7";

  // Child 1 is mined; child 2 the node lacks, refuses when sent again, and records as refused.
  answer_next("gettxstatus", {tx_status_result("chain"), tx_status_result("")});
  node_.answer_bodies("sendrawmuroknativetransaction", {wallet::testing::ScriptedNode::refusal(refusal)});
  node_.answer_results_once_called("sendrawmuroknativetransaction", "gettxstatus",
                                   {tx_status_result("rejected", refusal)});
  const int sent_before = node_.calls("sendrawmuroknativetransaction");
  const WorkflowResult settled = refresh(split);
  ASSERT_FALSE(settled.error) << settled.error->message();
  EXPECT_EQ(node_.calls("sendrawmuroknativetransaction"), sent_before + 1);

  const auto rows = children(split);
  EXPECT_EQ(rows[1].state, "failed");
  EXPECT_THAT(rows[1].last_error, ::testing::HasSubstr(refusal));
  EXPECT_EQ(reservation_states(split.parent.id), (std::vector<std::string>{"spent", "released"}));
  EXPECT_EQ(fixture().frozen_gidxs(), (std::vector<std::uint64_t>{inputs[0]})) << "child 2's input is free again";
  const auto journal =
      wallet::find_sent_murok_native_by_idempotency_key(fixture().ref().dir, "order-7:split:2").value();
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->state, wallet::kSentStateRejected);

  EXPECT_EQ(settled.transfer->state, "failed");
  EXPECT_THAT(settled.transfer->last_error,
              ::testing::StartsWith("split payment incomplete: paid 3000 TVL of 4000 TVL (child 1/2); child 2/2 "
                                    "failed: "));
  EXPECT_THAT(settled.transfer->last_error, ::testing::HasSubstr(refusal));
  EXPECT_EQ(event_types(split.parent.id), (std::vector<std::string>{"transfer.created", "transfer.failed"}));
}

}  // namespace
}  // namespace tarvel::merchant
