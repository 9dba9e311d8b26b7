// A merchant's payouts against a node in the test process with its real pool, chain and JSON-RPC
// methods (only the proofs are fakes), met through the service's own client: what the node answers
// after each refusal, and not a script of it, decides where a payout goes.

#include <functional>
#include <memory>

#include <gmock/gmock.h>

#include "common/hex.h"
#include "tarvel/merchant/payments/journaled_send.h"
#include "tarvel/merchant/payments/preparation_advance.h"
#include "tarvel/merchant/payments/split_payments.h"
#include "tarvel/merchant/payments/transfer_refresh.h"
#include "tarvel/merchant/routes/transfer_test_support.h"
#include "tarvel/merchant/store/transfers.h"
#include "tarvel/node/rpc/ring_node_test_support.h"
#include "tarvel/wallet/send/journal.h"
#include "tarvel/wallet/send/stalled_sends.h"

namespace tarvel::merchant {
namespace {

using namespace std::chrono_literals;
using rpc::testing::RingNode;
using testing::kTVL;

constexpr std::string_view kInPool = "key_image_mempool_conflict: duplicate murok nullifier/linking tag";
constexpr std::string_view kOnChain = "key_image_chain_conflict: duplicate murok nullifier/linking tag";

// A payout of the shop's wallet whose transaction is one the node can judge: its bytes in the
// journal and its one input (`gidx`) frozen, tracked and reserved for it, as its creation leaves them.
struct Payout {
  Transfer transfer;
  std::uint32_t tag = 0;  // of the mint ring's transfer it pays with
  muroknative::MurokNativeTxV1 tx;
  wallet::Hash32 txid{};
  std::uint64_t gidx = 0;
};

class NodeRefusals : public testing::OpenTransferHarness {
 protected:
  void SetUp() override {
    rpc_token_ = std::string(RingNode::kToken);
    OpenTransferHarness::SetUp();
  }

  void start(Config config) override {
    if (!ring_) ring_ = std::make_unique<RingNode>();
    config.rpc_url = ring_->url();
    OpenTransferHarness::start(std::move(config));
  }

  // A node of its own for the next case (`adjust` may set its pool caps); the service turns to it.
  RingNode& new_node(const std::function<void(params::ChainParams&)>& adjust = {}) {
    ring_ = std::make_unique<RingNode>(adjust);
    start(transfer_config());
    return *ring_;
  }

  // A payout in `state`, created `age` ago, paying with a transfer of the mint ring of its own tag;
  // "preparing" has no reservations, as a prepared transfer's final has none.
  Payout payout(std::string_view state, common::Duration age = common::Duration::zero()) {
    Payout p{.transfer = {}, .tag = ++last_tag_, .tx = {}, .txid = {}, .gidx = 0};
    p.tx = RingNode::transfer(p.tag);
    p.txid = muroknative::tx_id(p.tx);
    const wallet::WalletRef ref = service_->wallet_ref(record_);
    auto opened = fixture().open();
    const auto spendable = opened.store->list_spendable().value();
    EXPECT_FALSE(spendable.empty());
    if (spendable.empty()) return p;
    p.gidx = spendable.front().gidx;
    EXPECT_TRUE(opened.store->mark_frozen(p.gidx));
    EXPECT_TRUE(opened.store->record_sent_inputs(p.txid, {spendable.front()}));
    wallet::SentTransaction entry = journal_entry_of({.txid = p.txid,
                                                      .raw_hex = RingNode::raw_hex(p.tx),
                                                      .recipient = record_.address,
                                                      .amount = kTVL,
                                                      .fee = RingNode::kFee,
                                                      .idempotency_key = new_id("key"),
                                                      .build_status = "local-build"});
    entry.state = std::string(state == "sending" ? wallet::kSentStateSending : wallet::kSentStatePending);
    EXPECT_TRUE(wallet::record_sent_murok_native(ref.dir, entry, ref.options));
    p.transfer = put(state, common::to_hex(p.txid), age);
    if (state != "preparing") reserve_inputs_of(p.transfer);
    return p;
  }
  // Another spend of the payout's input, at a higher fee.
  static muroknative::MurokNativeTxV1 other_spend(const Payout& p) {
    return RingNode::transfer(p.tag, RingNode::kFee + 1);
  }
  // Whether the service logged a re-send of the payout refused with `refusal`, in the node's own words
  // and, when the payout `waits`, with the warning not to pay it again.
  bool logged_refusal(const Payout& p, std::string_view refusal, bool waits) {
    const std::string said =
        "merchant transfer " + p.transfer.id + ": sent txid " + p.transfer.txid +
        " again: the node had lost it and refused it: " + std::string(refusal) +
        (waits ? "; the payout stays pending and may still be mined: do not pay it again\n" : "\n");
    return std::ranges::any_of(log_lines_, [&](const std::string& line) { return line.ends_with(said); });
  }

  wallet::SentTransaction entry_of(const Payout& p) {
    return wallet::find_sent_murok_native(fixture().ref().dir, p.txid).value().value_or(wallet::SentTransaction{});
  }
  bool input_held(const Payout& p) {
    const auto frozen = fixture().frozen_gidxs();
    return std::ranges::find(frozen, p.gidx) != frozen.end();
  }

  // Records a re-send of the payout now, as another sender's would be.
  void note_sent_now(const Payout& p, std::string_view refusal) {
    const wallet::WalletRef ref = service_->wallet_ref(record_);
    ASSERT_TRUE(wallet::note_murok_native_rebroadcast(ref.dir, p.txid, refusal, false, ref.options));
  }

  TransferRefresh refresh(const Payout& p) { return refresh_transfer(*service_, shop_.merchant.id, p.transfer.id); }

  // The payout waits on the node: its state kept, its holds held, nothing announced.
  void expect_waiting(const Payout& p, std::string_view state) {
    const Transfer after = *stored(p.transfer.id);
    EXPECT_EQ(after.state, state) << after.last_status << " " << after.last_error;
    EXPECT_EQ(reservation_states(p.transfer.id), std::vector<std::string>{"broadcasted"});
    EXPECT_TRUE(input_held(p));
    EXPECT_EQ(entry_of(p).state, state);
    EXPECT_TRUE(event_types(p.transfer.id).empty());
  }
  // The payout failed once, with `last_status`, and let go of everything it held.
  void expect_failed(const Payout& p, std::string_view last_status) {
    const Transfer after = *stored(p.transfer.id);
    EXPECT_EQ(after.state, "failed");
    EXPECT_EQ(after.last_status, last_status);
    EXPECT_EQ(reservation_states(p.transfer.id), std::vector<std::string>{"released"});
    EXPECT_FALSE(input_held(p));
    EXPECT_EQ(entry_of(p).state, "rejected");
    EXPECT_EQ(event_types(p.transfer.id), std::vector<std::string>{"transfer.failed"});
  }

  std::unique_ptr<RingNode> ring_;
  std::uint32_t last_tag_ = 6;
};

// A payout the node lost meets one node situation per row, refresh after refresh (as POST /refresh
// and the runtime pass run it): a final refusal fails it at once and frees all it held; a passing
// one leaves it waiting with its holds, sent again at most once per ten minutes, and dropped two
// hours after its creation only on a fresh refusal about the transaction; a node that cannot judge
// never drops it, and takes the same bytes once whole again.
TEST_F(NodeRefusals, ARefusedPayoutFailsOnlyOnAFinalRefusalOrAFreshOneAboutItAtTwoHours) {
  struct Row {
    std::string name;
    std::function<void(params::ChainParams&)> adjust;
    std::function<void(RingNode&, const Payout&)> arrange;
    std::string refusal;  // of the first re-send
    bool final;           // the first refusal ends it
    bool dropped;         // else the re-send due at two hours ends it
  };
  const std::vector<Row> rows{
      {"the input spent on chain",
       {},
       [](RingNode& node, const Payout& p) { node.mine({other_spend(p)}); },
       std::string(kOnChain),
       true,
       false},
      {"another spend of the input pooled first",
       {},
       [](RingNode& node, const Payout& p) { ASSERT_TRUE(node.offer(other_spend(p))); },
       std::string(kInPool),
       false,
       true},
      {"the pooled payout evicted for capacity", [](params::ChainParams& params) { params.max_mempool_txs = 1; },
       [](RingNode& node, const Payout& p) {
         ASSERT_TRUE(node.offer(p.tx));
         ASSERT_TRUE(node.offer(RingNode::transfer(p.tag + 1000, 2 * RingNode::kFee)));
       },
       mempool::kEvictedRecord, false, true},
      {"a block stored before its payload",
       {},
       [](RingNode& node, const Payout&) { node.mine_payload_later(); },
       "native state catching up",
       false,
       false},
  };
  for (const Row& row : rows) {
    for (const std::string_view state : {"pending", "sending"}) {
      SCOPED_TRACE(row.name + ", " + std::string(state));
      RingNode& node = new_node(row.adjust);
      const Payout p = payout(state);
      row.arrange(node, p);

      ASSERT_FALSE(refresh(p).error);
      EXPECT_EQ(entry_of(p).rebroadcasts, 1);
      EXPECT_TRUE(logged_refusal(p, row.refusal, !row.final)) << ::testing::PrintToString(log_lines_);
      if (row.final) {
        EXPECT_THAT(stored(p.transfer.id)->last_error, ::testing::HasSubstr(row.refusal));
        expect_failed(p, wallet::kResendRefusedStatus);
        ASSERT_FALSE(refresh(p).error);
        EXPECT_EQ(event_types(p.transfer.id), std::vector<std::string>{"transfer.failed"});
        continue;
      }
      expect_waiting(p, state);
      // The node's record of the refusal reads "rejected", which passes: not sent again before ten
      // minutes.
      ASSERT_FALSE(refresh(p).error);
      EXPECT_EQ(entry_of(p).rebroadcasts, 1);
      expect_waiting(p, state);
      clock_.advance(wallet::kRebroadcastInterval);
      ASSERT_FALSE(refresh(p).error);
      EXPECT_EQ(entry_of(p).rebroadcasts, 2);
      expect_waiting(p, state);

      // Two hours on, a refresh whose re-send is not due drops nothing.
      clock_.advance(kTransferDropAge - wallet::kRebroadcastInterval);
      note_sent_now(p, row.refusal);
      ASSERT_FALSE(refresh(p).error);
      expect_waiting(p, state);
      clock_.advance(wallet::kRebroadcastInterval);
      ASSERT_FALSE(refresh(p).error);
      if (row.dropped) {
        expect_failed(p, "expired_dropped");
        continue;
      }
      expect_waiting(p, state);
      // Once whole again, the node takes the same bytes.
      node.deliver_payload();
      clock_.advance(wallet::kRebroadcastInterval);
      ASSERT_FALSE(refresh(p).error);
      EXPECT_EQ(stored(p.transfer.id)->state, "pending");
      EXPECT_EQ(stored(p.transfer.id)->last_status, "mempool_v21");
      EXPECT_TRUE(input_held(p));
      EXPECT_EQ(entry_of(p).state, "pending");
    }
  }
}

// The node's record of a pool conflict reads "rejected" from the next pass on: the payout waits
// with its input held; once the other spend is mined, the next due re-send is refused for good and
// the payout fails, its input free.
TEST_F(NodeRefusals, APoolConflictWaitsUntilTheOtherSpendIsMinedThenTheRefusalIsFinal) {
  const Payout p = payout("pending");
  const muroknative::MurokNativeTxV1 other = other_spend(p);
  ASSERT_TRUE(ring_->offer(other));

  ASSERT_FALSE(refresh(p).error);
  expect_waiting(p, "pending");
  ASSERT_FALSE(refresh(p).error);
  EXPECT_EQ(stored(p.transfer.id)->last_status, "rejected");
  EXPECT_EQ(stored(p.transfer.id)->last_error, kInPool);
  expect_waiting(p, "pending");

  ring_->mine({other});
  clock_.advance(wallet::kRebroadcastInterval);
  ASSERT_FALSE(refresh(p).error);
  expect_failed(p, wallet::kResendRefusedStatus);
  EXPECT_THAT(stored(p.transfer.id)->last_error, ::testing::HasSubstr(kOnChain));
}

// A node that held a payout and lost it (restarted with an empty pool) has not refused it: the
// refresh sends it again at once, also within ten minutes of the last re-send, but at most once per
// ten minutes so; a node that loses it once more meanwhile waits out the ten minutes.
TEST_F(NodeRefusals, APayoutTheNodeHeldAndLostIsSentAtOnceOncePerTenMinutes) {
  const Payout p = payout("pending");
  const auto pooled = [&] { return ring_->pool().has_tx(p.txid); };
  // The node restarts with an empty pool, and the service turns to it.
  const auto restart_node = [&] {
    ring_->restart();
    start(transfer_config());
  };
  ASSERT_FALSE(refresh(p).error);  // lost before any re-send: sent at once, as ever
  ASSERT_TRUE(pooled());
  EXPECT_EQ(stored(p.transfer.id)->last_status, "mempool_v21");

  clock_.advance(38s);
  restart_node();
  ASSERT_FALSE(refresh(p).error);
  EXPECT_TRUE(pooled());
  EXPECT_EQ(entry_of(p).rebroadcasts, 2);
  EXPECT_TRUE(std::ranges::any_of(log_lines_, [&](const std::string& line) {
    return line.find("sent txid " + p.transfer.txid + " again at once: the node held it and lost it") !=
           std::string::npos;
  }));

  clock_.advance(38s);
  restart_node();
  ASSERT_FALSE(refresh(p).error);
  EXPECT_FALSE(pooled());
  EXPECT_EQ(entry_of(p).rebroadcasts, 2);
  expect_waiting(p, "pending");
  clock_.advance(wallet::kRebroadcastInterval - 38s - 1s);
  ASSERT_FALSE(refresh(p).error);
  EXPECT_FALSE(pooled());
  clock_.advance(1s);
  ASSERT_FALSE(refresh(p).error);
  EXPECT_TRUE(pooled());
  EXPECT_EQ(entry_of(p).rebroadcasts, 3);
}

// A node that keeps refusing a payout for a pool conflict is asked again only once per ten minutes;
// one that restarted and forgot its refusal has not refused it, and the payout is sent again at once.
TEST_F(NodeRefusals, APayoutWhoseRefusalTheNodeForgotIsSentAtOnce) {
  const Payout p = payout("pending");
  ASSERT_TRUE(ring_->offer(other_spend(p)));
  ASSERT_FALSE(refresh(p).error);  // the re-send meets the conflict
  ASSERT_FALSE(refresh(p).error);  // the node's record of it
  EXPECT_EQ(stored(p.transfer.id)->last_status, "rejected");
  clock_.advance(wallet::kRebroadcastInterval - 1s);
  ASSERT_FALSE(refresh(p).error);
  EXPECT_EQ(entry_of(p).rebroadcasts, 1);
  expect_waiting(p, "pending");

  ring_->restart();
  start(transfer_config());
  ASSERT_FALSE(refresh(p).error);
  EXPECT_EQ(entry_of(p).rebroadcasts, 2);
  EXPECT_TRUE(ring_->pool().has_tx(p.txid));
  EXPECT_EQ(stored(p.transfer.id)->last_status, "mempool_v21");
}

// A payout two hours old that the node lost, whose re-send the node takes, is pending again and
// keeps its holds: the drop never follows a re-send the node took.
TEST_F(NodeRefusals, ALostPayoutTwoHoursOldSentAgainAndTakenIsPending) {
  for (const std::string_view state : {"pending", "sending"}) {
    SCOPED_TRACE(state);
    new_node();
    const Payout p = payout(state, kTransferDropAge);
    ASSERT_FALSE(refresh(p).error);
    const Transfer after = *stored(p.transfer.id);
    EXPECT_EQ(after.state, "pending");
    EXPECT_EQ(after.last_status, "mempool_v21");
    EXPECT_TRUE(input_held(p));
    EXPECT_EQ(entry_of(p).state, "pending");
    EXPECT_EQ(reservation_states(p.transfer.id), std::vector<std::string>{"broadcasted"});
    EXPECT_TRUE(event_types(p.transfer.id).empty());
  }
}

// A broadcast the node refuses as a duplicate met the transaction itself (the wallet's own re-send
// reached the node first): asked again, the node holds it, so it is pending and nothing is freed.
TEST_F(NodeRefusals, ABroadcastRefusedAsAlreadyPooledIsPending) {
  const muroknative::MurokNativeTxV1 tx = RingNode::transfer(70);
  const wallet::Hash32 txid = muroknative::tx_id(tx);
  ASSERT_TRUE(ring_->offer(tx));
  const std::string raw = RingNode::raw_hex(tx);
  auto sent = send_journaled(*service_, service_->wallet_ref(record_),
                             {.txid = txid,
                              .raw_hex = raw,
                              .recipient = record_.address,
                              .amount = kTVL,
                              .fee = RingNode::kFee,
                              .idempotency_key = "dup",
                              .build_status = "local-build"});
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(state_after_broadcast(*sent), "pending");
  EXPECT_EQ(journal("dup")->state, "pending");
  EXPECT_EQ(journal("dup")->last_status, "mempool_v21");
}

// A preparing transfer whose final was recorded on its row, and which its journal holds.
class RecordedFinals : public NodeRefusals {
 protected:
  // The transfer, `age` old, its final a transfer of the mint ring, sent before.
  Payout preparing_with_final(common::Duration age = common::Duration::zero()) {
    Payout p = payout("preparing", age);
    const PreparationWorkflow workflow{.version = std::string(kTransferWorkflowVersion),
                                       .final_to_address = record_.address,
                                       .final_amount = kTVL,
                                       .stage = 1,
                                       .last_preparation_txid = std::string(64, 'e'),
                                       .last_preparation_sent_at = clock_.now().unix_seconds()};
    EXPECT_TRUE(
        record_preparation_job(service_->store(), {.merchant_id = p.transfer.merchant_id,
                                                   .wallet_id = p.transfer.wallet_id,
                                                   .transfer_id = p.transfer.id,
                                                   .state = "preparing",
                                                   .workflow_json = encode_preparation_workflow(workflow).value()}));
    EXPECT_TRUE(update_transfer_execution(service_->store(), p.transfer.id,
                                          {.state = "preparing", .txid = common::to_hex(p.txid), .fee = RingNode::kFee},
                                          RingNode::raw_hex(p.tx)));
    p.transfer = *stored(p.transfer.id);
    return p;
  }

  common::Status advance(const Payout& p) {
    Transfer transfer = *stored(p.transfer.id);
    WorkflowResult leased = service_->wallet_locks().with_wallet_workflow_lock(
        record_.id, "prepare-advance", transfer.id, [&](std::string_view) -> WorkflowResult {
          if (auto stepped = advance_preparing_transfer(*service_, transfer); !stepped) {
            return {.error = std::move(stepped.error())};
          }
          return {};
        });
    if (leased.error) return std::unexpected(*leased.error);
    return {};
  }
  common::Result<Transfer> cancel(const Payout& p) {
    return cancel_transfer(*service_, shop_.merchant.id, p.transfer.id);
  }
};

// A recorded final meeting a passing refusal is waited on: no second final is built while it may
// still be mined, the one final is the only transaction of the transfer the node ever meets, and two
// hours after the final was recorded (however old the transfer) a fresh refusal about it fails the
// transfer with its holds freed; a node that cannot judge never ends it.
TEST_F(RecordedFinals, ARecordedFinalMeetingAPassingRefusalIsNeverReplaced) {
  struct Row {
    std::string name;
    std::function<void(RingNode&, const Payout&)> arrange;
    common::Duration transfer_age;  // when the final was recorded
    bool dropped;                   // two hours after the final was recorded
  };
  const auto pool_conflict = [](RingNode& node, const Payout& p) { ASSERT_TRUE(node.offer(other_spend(p))); };
  const std::vector<Row> rows{
      {"another spend of the input pooled first", pool_conflict, common::Duration::zero(), true},
      {"the same, for a final recorded three hours after its transfer", pool_conflict, std::chrono::hours(3), true},
      {"a block stored before its payload", [](RingNode& node, const Payout&) { node.mine_payload_later(); },
       common::Duration::zero(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RingNode& node = new_node();
    const Payout p = preparing_with_final(row.transfer_age);
    row.arrange(node, p);
    const std::size_t builds_before = builds_.orders.size();
    const mempool::InfoV21 pool_before = node.pool().info();

    for (int pass = 0; pass < 3; ++pass) {
      ASSERT_TRUE(advance(p));
      clock_.advance(wallet::kRebroadcastInterval);
    }
    EXPECT_EQ(stored(p.transfer.id)->state, "preparing");
    EXPECT_EQ(stored(p.transfer.id)->txid, common::to_hex(p.txid));
    EXPECT_EQ(entry_of(p).rebroadcasts, 3);
    EXPECT_TRUE(input_held(p));

    clock_.advance(kTransferDropAge);
    (void)advance(p);
    EXPECT_EQ(builds_.orders.size(), builds_before) << "a second final was built";
    EXPECT_EQ(node.pool().info().txs, pool_before.txs) << "another transaction reached the node";
    EXPECT_LE(node.pool().info().rejected_total, pool_before.rejected_total + 1) << "a record of another transaction";
    const Transfer after = *stored(p.transfer.id);
    EXPECT_EQ(after.txid, common::to_hex(p.txid));
    if (row.dropped) {
      EXPECT_EQ(after.state, "failed");
      EXPECT_EQ(after.last_status, "expired_dropped");
      EXPECT_FALSE(input_held(p));
      EXPECT_EQ(entry_of(p).state, "rejected");
      EXPECT_EQ(event_types(p.transfer.id), std::vector<std::string>{"transfer.failed"});
    } else {
      EXPECT_EQ(after.state, "preparing");
      EXPECT_TRUE(input_held(p));
      EXPECT_TRUE(event_types(p.transfer.id).empty());
    }
  }
}

// POST /refresh of a preparing transfer returns it as loaded and writes nothing, so its recorded
// final stays in the advance's hands: the next advance sends it again, once, and its journal entry
// keeps a state of the journal.
TEST_F(RecordedFinals, ARefreshLeavesARecordedFinalToTheAdvance) {
  const Payout p = preparing_with_final();
  const wallet::SentTransaction entry_before = entry_of(p);

  const testing::Answer refreshed = call("POST", "/api/v1/transfers/" + p.transfer.id + "/refresh", {shop_.auth()});
  ASSERT_EQ(refreshed.status, 200u) << refreshed.body;
  const auto answer = testing::object_of(refreshed);
  ASSERT_TRUE(answer.contains("tx_status"));
  EXPECT_TRUE(answer.at("tx_status").is_null()) << refreshed.body;
  EXPECT_EQ(stored(p.transfer.id)->state, "preparing");
  EXPECT_EQ(stored(p.transfer.id)->updated_at, p.transfer.updated_at);
  EXPECT_EQ(entry_of(p).state, entry_before.state);
  EXPECT_EQ(entry_of(p).rebroadcasts, 0);

  ASSERT_TRUE(advance(p));
  clock_.advance(wallet::kRebroadcastInterval);
  ASSERT_TRUE(advance(p));
  EXPECT_EQ(entry_of(p).rebroadcasts, 1);
  EXPECT_EQ(entry_of(p).state, "pending");
  EXPECT_EQ(stored(p.transfer.id)->state, "pending");
  EXPECT_EQ(event_types(p.transfer.id), std::vector<std::string>{"transfer.created"});
}

// A cancel lets go of a recorded final only once the node refused it for good: while it may still be
// mined (its re-send not due, or refused for a pool conflict) the cancel is refused and changes
// nothing.
TEST_F(RecordedFinals, ACancelWaitsUntilTheRecordedFinalIsRefusedForGood) {
  const struct {
    std::string name;
    std::function<void(RingNode&, const Payout&)> arrange;
    bool sent_before;  // the final's re-send is not due
    bool canceled;
  } rows[] = {
      {"re-send not due", [](RingNode&, const Payout&) {}, true, false},
      {"a pool conflict", [](RingNode& node, const Payout& p) { ASSERT_TRUE(node.offer(other_spend(p))); }, false,
       false},
      {"the input spent on chain", [](RingNode& node, const Payout& p) { node.mine({other_spend(p)}); }, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RingNode& node = new_node();
    const Payout p = preparing_with_final();
    if (row.sent_before) {
      note_sent_now(p, "connection lost");
    }
    row.arrange(node, p);

    const auto canceled = cancel(p);
    const Transfer after = *stored(p.transfer.id);
    if (!row.canceled) {
      ASSERT_FALSE(canceled.has_value());
      EXPECT_TRUE(canceled.error().is(kFinalMayBeMinedError)) << canceled.error().message();
      EXPECT_EQ(after.state, "preparing");
      EXPECT_EQ(after.txid, common::to_hex(p.txid));
      EXPECT_TRUE(input_held(p));
      EXPECT_EQ(entry_of(p).state, "pending");
      EXPECT_TRUE(event_types(p.transfer.id).empty());
      continue;
    }
    ASSERT_TRUE(canceled.has_value()) << canceled.error().message();
    EXPECT_EQ(after.state, "canceled");
    EXPECT_EQ(after.txid, "");
    EXPECT_FALSE(input_held(p));
    EXPECT_FALSE(wallet::may_send_again(entry_of(p)));
    EXPECT_EQ(event_types(p.transfer.id), std::vector<std::string>{"transfer.canceled"});
  }
}

}  // namespace
}  // namespace tarvel::merchant
