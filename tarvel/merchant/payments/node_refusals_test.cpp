// A merchant's payouts against a node in the test process with its real pool, chain and JSON-RPC
// methods (only the proofs are fakes), met through the service's own client: what the node answers
// after each refusal, and not a script of it, decides where a payout goes.

#include <functional>
#include <memory>

#include <gmock/gmock.h>

#include "common/hex.h"
#include "tarvel/merchant/payments/journaled_send.h"
#include "tarvel/merchant/payments/mined_sends.h"
#include "tarvel/merchant/payments/preparation_advance.h"
#include "tarvel/merchant/payments/runtime_pass.h"
#include "tarvel/merchant/payments/split_payments.h"
#include "tarvel/merchant/payments/transfer_refresh.h"
#include "tarvel/merchant/payments/wallet_status.h"
#include "tarvel/merchant/routes/transfer_test_support.h"
#include "tarvel/merchant/store/transfers.h"
#include "tarvel/merchant/store/workflow_jobs.h"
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

// A payout of a wallet of the shop whose transaction is one the node can judge: its bytes in the
// journal and its one input (`gidx`) frozen, tracked and reserved for it, as its creation leaves them.
struct Payout {
  Transfer transfer;
  std::uint32_t tag = 0;  // of the mint ring's transfer it pays with
  muroknative::MurokNativeTxV1 tx;
  wallet::Hash32 txid{};
  std::uint64_t gidx = 0;
  WalletRecord wallet;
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

  // A transaction of `wallet` paying with a transfer of the mint ring of its own tag, journaled in
  // `entry_state` with its input frozen and tracked; no record of the merchant names it.
  Payout sent_tx(const WalletRecord& wallet, std::string_view entry_state) {
    Payout p{.transfer = {}, .tag = ++last_tag_, .tx = {}, .txid = {}, .gidx = 0, .wallet = wallet};
    p.tx = RingNode::transfer(p.tag);
    p.txid = muroknative::tx_id(p.tx);
    const wallet::WalletRef ref = service_->wallet_ref(wallet);
    auto opened = fixture_of(wallet).open();
    const auto spendable = opened.store->list_spendable().value();
    EXPECT_FALSE(spendable.empty());
    if (spendable.empty()) return p;
    p.gidx = spendable.front().gidx;
    EXPECT_TRUE(opened.store->mark_frozen(p.gidx));
    EXPECT_TRUE(opened.store->record_sent_inputs(p.txid, {spendable.front()}));
    wallet::SentTransaction entry = journal_entry_of({.txid = p.txid,
                                                      .raw_hex = RingNode::raw_hex(p.tx),
                                                      .recipient = wallet.address,
                                                      .amount = kTVL,
                                                      .fee = RingNode::kFee,
                                                      .idempotency_key = new_id("key"),
                                                      .build_status = "local-build"});
    entry.state = std::string(entry_state);
    EXPECT_TRUE(wallet::record_sent_murok_native(ref.dir, entry, ref.options));
    return p;
  }
  // A payout in `state`, created `age` ago, of `wallet` (the shop's first by default), its
  // transaction as sent_tx() makes it; "preparing" has no reservations, as a prepared transfer's
  // final has none.
  Payout payout(std::string_view state, common::Duration age = common::Duration::zero(),
                const WalletRecord* wallet = nullptr) {
    Payout p = sent_tx(wallet != nullptr ? *wallet : record_,
                       state == "sending" ? wallet::kSentStateSending : wallet::kSentStatePending);
    p.transfer = put_on(p.wallet, {.state = state, .txid = common::to_hex(p.txid), .age = age});
    if (state != "preparing") reserve_inputs_of(p.transfer, &p.wallet);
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
        " again: the node refused it: " + std::string(refusal) +
        (waits ? "; the payout stays pending and may still be mined: do not pay it again\n" : "\n");
    return std::ranges::any_of(log_lines_, [&](const std::string& line) { return line.ends_with(said); });
  }

  wallet::SentTransaction entry_of(const Payout& p) {
    return wallet::find_sent_murok_native(fixture_of(p.wallet).ref().dir, p.txid)
        .value()
        .value_or(wallet::SentTransaction{});
  }
  bool input_held(const Payout& p) {
    const auto frozen = fixture_of(p.wallet).frozen_gidxs();
    return std::ranges::find(frozen, p.gidx) != frozen.end();
  }

  // Records a re-send of the payout now, as another sender's would be.
  void note_sent_now(const Payout& p, std::string_view refusal) {
    const wallet::WalletRef ref = service_->wallet_ref(p.wallet);
    ASSERT_TRUE(wallet::note_murok_native_rebroadcast(ref.dir, p.txid, refusal, false, ref.options));
  }

  TransferRefresh refresh(const Payout& p) { return refresh_transfer(*service_, shop_.merchant.id, p.transfer.id); }

  // The wallet's input of the payout is the output whose key image its transaction spends, as a
  // real build's is (its tracked input records that key image too): the wallet's sync finds it spent
  // once a block holds the transaction. Its row is also the chain's output at its gidx (its
  // transaction, output and height), so that the sync, which drops rows a switch of branch leaves
  // unmatched, keeps it as it keeps a real one.
  void spends_its_input(const Payout& p) {
    auto on_chain = ring_->client().get_output_by_gidx(p.gidx);
    ASSERT_TRUE(on_chain) << on_chain.error().message();
    SQLite::Database raw(fixture_of(p.wallet).open().database_path.string(), SQLite::OPEN_READWRITE);
    const auto& key_image = p.tx.vin.at(0).key_image;
    SQLite::Statement update(raw, "UPDATE outputs SET key_image = ?1, txid = ?2, vout = ?3, height = ?4 WHERE gidx = ?5");
    update.bind(1, key_image.data(), static_cast<int>(key_image.size()));
    update.bind(2, common::to_hex(on_chain->txid32));
    update.bind(3, static_cast<std::int64_t>(on_chain->vout));
    update.bind(4, static_cast<std::int64_t>(on_chain->height));
    update.bind(5, static_cast<std::int64_t>(p.gidx));
    ASSERT_EQ(update.exec(), 1);
    SQLite::Statement tracked(raw, "UPDATE sent_inputs SET key_image = ?1 WHERE txid = ?2 AND gidx = ?3");
    tracked.bind(1, key_image.data(), static_cast<int>(key_image.size()));
    tracked.bind(2, common::to_hex(p.txid));
    tracked.bind(3, static_cast<std::int64_t>(p.gidx));
    ASSERT_EQ(tracked.exec(), 1);
  }
  // A payout of `wallet` two hours old, dropped by the refresh as its re-send met another spend of
  // its input in the pool; with `release_refused` the wallet refused the drop's release, which left
  // the journal entry open. The wallet's input spends as the transaction does (spends_its_input).
  Payout dropped_at_two_hours(const WalletRecord& wallet, bool release_refused = false) {
    Payout p = payout("pending", kTransferDropAge, &wallet);
    EXPECT_TRUE(ring_->offer(other_spend(p)));
    if (release_refused) testing::refuse_wallet_releases(fixture_of(wallet));
    EXPECT_FALSE(refresh(p).error);
    if (release_refused) testing::allow_wallet_releases(fixture_of(wallet));
    EXPECT_EQ(stored(p.transfer.id)->state, "failed");
    EXPECT_EQ(stored(p.transfer.id)->last_status, "expired_dropped");
    return p;
  }
  bool input_spent(const Payout& p) {
    const auto output = fixture_of(p.wallet).open().store->get_by_gidx(p.gidx).value();
    return output && output->is_spent && !output->is_frozen;
  }
  // The spend height up to which the runtime pass has told and settled what the chain mined of the
  // wallet's sends.
  std::uint64_t settled_height(const WalletRecord& wallet) {
    return fixture_of(wallet).open().store->settled_spends_height().value();
  }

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
// ten minutes so; a node that loses it once more meanwhile, six minutes on, waits out the ten
// minutes since the send at once.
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

  clock_.advance(6min);
  restart_node();
  ASSERT_FALSE(refresh(p).error);
  EXPECT_FALSE(pooled());
  EXPECT_EQ(entry_of(p).rebroadcasts, 2);
  expect_waiting(p, "pending");
  clock_.advance(wallet::kRebroadcastInterval - 6min - 1s);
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

// A payout the refresh dropped at two hours (its re-send met another spend in the pool), whose own
// transaction a peer kept and a block then holds, is said to be paid once the wallet's sync sees the
// block: its row keeps "failed" (a final state; no event) with the node's location and the sentence,
// one [WARN] line says the same, and its journal entry is "confirmed" with its input spent, whether
// its entry was closed or its release failed and left it open (among the fifty entries the sync
// refreshes, which settles it first, or beyond them). A pass, or a restart, after that says nothing
// more, nor does a pass after a stop between the row's write and the entry's settle. The wallet's
// settled height moves to the block only once the row was told: a pass whose write of the row the
// store refuses leaves it where it was, and the next pass tells. A preparation stage (a send to the
// wallet itself) mined after it was counted done or abandoned has its entry settled and no line, its
// transfer's row untouched: it paid no one.
TEST_F(NodeRefusals, AFailedPayoutMinedAfterAllIsSaidToBePaidOnce) {
  struct Row {
    std::string name;
    bool release_refused = false;    // the drop's release of the entry and input failed
    int newer_entries = 0;           // journal entries updated after the payout's
    bool stopped_after_row = false;  // a pass stopped after the row's write, before the entry's settle
    bool row_refused = false;        // the merchant store refused the row's write in the first pass
    std::string_view stage_of{};     // the state of the transfer the transaction is a stage of; empty: a payout
  };
  const std::vector<Row> rows{
      {.name = "its entry closed"},
      {.name = "its entry closed, a pass stopped after the row", .stopped_after_row = true},
      {.name = "its entry closed, the row's write refused once", .row_refused = true},
      {.name = "its entry left open, among the fifty newest", .release_refused = true},
      {.name = "its entry left open, beyond the fifty newest", .release_refused = true, .newer_entries = 50},
      {.name = "a stage of a confirmed transfer", .stage_of = "confirmed"},
      {.name = "an abandoned stage of a failed transfer", .stage_of = "failed"},
  };
  // The lines saying the payout's transfer is paid.
  const auto lines_of = [&](const Payout& p) {
    return std::ranges::count(log_lines_,
                              "[WARN] merchant transfer " + p.transfer.id + ": " +
                                  verdict_sentence(PayoutVerdict::paid_after_failure, common::to_hex(p.txid)) + "\n");
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const WalletRecord wallet = add_wallet({10 * kTVL, 10 * kTVL});
    const auto& files = fixture_of(wallet);
    Payout p;
    if (!row.stage_of.empty()) {
      p = sent_tx(wallet, wallet::kSentStatePending);
      const wallet::WalletRef ref = service_->wallet_ref(wallet);
      ASSERT_TRUE(wallet::update_sent_murok_native_state(ref.dir, p.txid, wallet::kSentStateRejected,
                                                         "preparation-stage-retrying", "stage replanned"));
      ASSERT_TRUE(wallet::clear_ring_wallet_frozen_for_tx(ref.dir, p.txid));
      p.transfer = put_on(wallet, {.state = row.stage_of, .txid = std::string(64, 'c')});
      ASSERT_TRUE(record_preparation_job(service_->store(), {.merchant_id = p.transfer.merchant_id,
                                                             .wallet_id = wallet.id,
                                                             .transfer_id = p.transfer.id,
                                                             .state = row.stage_of,
                                                             .last_txid = common::to_hex(p.txid)}));
    } else {
      p = dropped_at_two_hours(wallet, row.release_refused);
      ASSERT_EQ(entry_of(p).state, row.release_refused ? "pending" : "rejected");
    }
    spends_its_input(p);
    add_newer_journal_entries(wallet, row.newer_entries);
    const Transfer before = *stored(p.transfer.id);
    const std::uint64_t settled_before = settled_height(wallet);
    ring_->mine({p.tx});

    if (row.stopped_after_row) {
      // What the pass writes up to the stop: the wallet synced, and the row told.
      ASSERT_TRUE(sync_wallet_record(*service_, &wallet, /*refresh_sent=*/true).result);
      auto opened = files.open();
      auto mined = find_mined_sends(*service_, *opened.store);
      ASSERT_TRUE(mined);
      ASSERT_TRUE(tell_mined_payouts(*service_, *mined));
      EXPECT_EQ(entry_of(p).state, "rejected");
      start(transfer_config());
    }
    if (row.row_refused) {
      refuse_transfer_updates();
      process_runtime_pass(*service_);
      allow_transfer_updates();
      EXPECT_EQ(settled_height(wallet), settled_before) << "moved past a spend not told";
      EXPECT_EQ(stored(p.transfer.id)->last_error, before.last_error);
      EXPECT_EQ(lines_of(p), 0);
    }
    process_runtime_pass(*service_);
    EXPECT_EQ(entry_of(p).state, "confirmed");
    EXPECT_EQ(entry_of(p).last_status, wallet::kMinedLocation);
    EXPECT_TRUE(input_spent(p));
    EXPECT_EQ(settled_height(wallet), static_cast<std::uint64_t>(ring_->height()));
    const Transfer after = *stored(p.transfer.id);
    if (!row.stage_of.empty()) {
      EXPECT_EQ(lines_of(p), 0);
      EXPECT_EQ(after.state, before.state);
      EXPECT_EQ(after.last_status, before.last_status);
      EXPECT_EQ(after.last_error, before.last_error);
      EXPECT_EQ(after.updated_at, before.updated_at);
      EXPECT_TRUE(event_types(p.transfer.id).empty());
      continue;
    }
    EXPECT_EQ(after.state, "failed");
    EXPECT_EQ(after.last_status, "chain_muroknative");
    EXPECT_EQ(after.last_error,
              "txid " + p.transfer.txid + " was mined after the payout failed: it is paid; do not pay it again");
    EXPECT_EQ(event_types(p.transfer.id), std::vector<std::string>{"transfer.failed"});
    EXPECT_EQ(lines_of(p), 1);

    process_runtime_pass(*service_);
    start(transfer_config());
    process_runtime_pass(*service_);
    EXPECT_EQ(lines_of(p), 1);
    EXPECT_EQ(stored(p.transfer.id)->updated_at, after.updated_at);
  }
}

// A failed payout said to be paid is judged again when its block leaves the chain: the wallet's sync
// takes its spend back and reopens its entry, and the node, restarted since, does not hold it. It may
// still be mined (a peer may hold it), so the next pass says so (its row, a line), holds its entry and
// input and sends nothing; two hours after its block left, the node still not holding it, it is paid
// no more (its row, a line) and its entry and input are let go; mined again, it is said to be paid
// again: above the height the wallet settled its spends to, or where its block was, at that height,
// by a branch holding it there that comes back.
TEST_F(NodeRefusals, APayoutSaidPaidIsPaidNoMoreOnceItsBlockLeavesAndPaidAgainOnceMinedAfterAll) {
  for (const bool at_its_old_height : {false, true}) {
    SCOPED_TRACE(at_its_old_height ? "mined again at its old height" : "mined again above it");
    new_node();
    const WalletRecord wallet = add_wallet({10 * kTVL, 10 * kTVL});
    Payout p = dropped_at_two_hours(wallet);
    spends_its_input(p);
    const std::string txid_hex = common::to_hex(p.txid);
    const auto lines_saying = [&](const std::string& words) {
      return std::ranges::count_if(log_lines_, [&](const std::string& line) {
        return line.find("[WARN] merchant transfer " + p.transfer.id + ": " + words) != std::string::npos;
      });
    };
    ring_->mine({p.tx});
    const std::int64_t mined_at = ring_->height();
    process_runtime_pass(*service_);
    ASSERT_EQ(stored(p.transfer.id)->last_error, verdict_sentence(PayoutVerdict::paid_after_failure, txid_hex));
    ASSERT_TRUE(input_spent(p));

    ring_->switch_branch(1);  // the block that held it leaves, and the node pools it again
    ring_->restart();         // and loses it
    start(transfer_config());
    // The row says `words` with the node's "not_found", in one line, and the entry is in `entry_state`.
    const auto expect_said = [&](const std::string& words, std::string_view entry_state) {
      const Transfer row = *stored(p.transfer.id);
      EXPECT_EQ(row.state, "failed");
      EXPECT_EQ(row.last_status, "not_found");
      EXPECT_EQ(row.last_error, words);
      EXPECT_EQ(lines_saying(words), 1);
      EXPECT_EQ(entry_of(p).state, entry_state);
    };
    const std::int64_t rebroadcasts = entry_of(p).rebroadcasts;
    for (int pass = 0; pass < 2; ++pass) {
      process_runtime_pass(*service_);
      expect_said("txid " + txid_hex +
                      " was mined after the payout failed, but its block left the chain: it may be mined again; do "
                      "not pay it again yet",
                  "pending");
      EXPECT_TRUE(input_held(p));
    }
    EXPECT_FALSE(ring_->pool().has_tx(p.txid)) << "sent again";
    EXPECT_EQ(entry_of(p).rebroadcasts, rebroadcasts);

    // Two hours after its block left, the node still not holding it.
    clock_.advance(wallet::kRefusedSendGiveUp);
    for (int pass = 0; pass < 2; ++pass) {
      process_runtime_pass(*service_);
      expect_said("txid " + txid_hex +
                      " was mined after the payout failed, but its block left the chain and the node does not hold "
                      "it: it is not paid now",
                  "rejected");
      EXPECT_FALSE(input_held(p));
    }
    EXPECT_FALSE(input_spent(p));

    if (at_its_old_height) {
      // Where its block was: at or below the height the wallet's spends were settled to, so that only
      // a look back below that height finds it.
      ASSERT_LE(mined_at, static_cast<std::int64_t>(settled_height(wallet)));
      ring_->switch_branch(2, {p.tx});
    } else {
      ring_->mine({p.tx});
    }
    process_runtime_pass(*service_);
    EXPECT_EQ(stored(p.transfer.id)->last_error, verdict_sentence(PayoutVerdict::paid_after_failure, txid_hex));
    EXPECT_EQ(lines_saying(verdict_sentence(PayoutVerdict::paid_after_failure, txid_hex)), 2);
    EXPECT_EQ(entry_of(p).state, "confirmed");
    EXPECT_TRUE(input_spent(p));
    EXPECT_EQ(event_types(p.transfer.id), std::vector<std::string>{"transfer.failed"});
  }
}

// A re-send the node refuses for a reason about the transaction is the node's last word on the row at
// once ("rejected", the node's own "<stage>: <cause>", the payout still pending): a node that keeps
// refusing is asked again only ten minutes on, and one that restarts and forgets the refusal has
// lost what it judged, so the next refresh sends the payout at once.
TEST_F(NodeRefusals, ARefusedResendIsTheRowsLastWordKeptUntilTheNodeForgetsIt) {
  for (const bool restarts : {false, true}) {
    SCOPED_TRACE(restarts ? "the node restarts" : "the node keeps refusing");
    new_node();
    const Payout p = payout("pending");
    ASSERT_TRUE(ring_->offer(other_spend(p)));
    ASSERT_FALSE(refresh(p).error);
    const Transfer refused = *stored(p.transfer.id);
    EXPECT_EQ(refused.state, "pending");
    EXPECT_EQ(refused.last_status, "rejected");
    EXPECT_TRUE(refused.last_error.starts_with("key_image_mempool_conflict: ")) << refused.last_error;
    EXPECT_EQ(entry_of(p).rebroadcasts, 1);

    clock_.advance(38s);
    if (restarts) {
      ring_->restart();
      start(transfer_config());
    }
    ASSERT_FALSE(refresh(p).error);
    EXPECT_EQ(entry_of(p).rebroadcasts, restarts ? 2 : 1);
    EXPECT_EQ(ring_->pool().has_tx(p.txid), restarts);
    if (restarts) continue;
    clock_.advance(wallet::kRebroadcastInterval - 38s);
    ASSERT_FALSE(refresh(p).error);
    EXPECT_EQ(entry_of(p).rebroadcasts, 2);
    expect_waiting(p, "pending");
  }
}

// The runtime pass follows an entry nothing awaits as the wallet's sync does, by the node's last word
// from before the pass's own refresh of the journal overwrote it: sent again by the pass and taken,
// then lost by a node restarted within ten minutes, it is sent again by the next pass, at once.
TEST_F(NodeRefusals, AnEntryNothingAwaitsIsSentAtOnceByTheLastWordKeptFromBeforeTheSync) {
  const Payout p = sent_tx(record_, wallet::kSentStatePending);
  process_runtime_pass(*service_);  // the node never had it: sent again, and taken
  ASSERT_TRUE(ring_->pool().has_tx(p.txid));
  EXPECT_EQ(entry_of(p).rebroadcasts, 1);
  clock_.advance(10s);
  process_runtime_pass(*service_);  // the journal's refresh reads it pooled
  EXPECT_EQ(entry_of(p).last_status, "mempool_v21");

  clock_.advance(10s);
  ring_->restart();
  start(transfer_config());
  process_runtime_pass(*service_);
  EXPECT_TRUE(ring_->pool().has_tx(p.txid)) << "not sent again at once";
  EXPECT_EQ(entry_of(p).rebroadcasts, 2);
  EXPECT_TRUE(std::ranges::any_of(log_lines_, [&](const std::string& line) {
    return line.find("sent txid " + common::to_hex(p.txid) + " again at once: the node held it and lost it") !=
           std::string::npos;
  }));

  // Lost once more within ten minutes of that: nothing is sent, and nothing calls for the lease.
  const auto leases = [&] { return count("SELECT COUNT(1) FROM wallet_jobs WHERE kind = 'journal-repair'"); };
  const std::int64_t leases_before = leases();
  clock_.advance(10s);
  ring_->restart();
  start(transfer_config());
  process_runtime_pass(*service_);
  process_runtime_pass(*service_);
  EXPECT_FALSE(ring_->pool().has_tx(p.txid));
  EXPECT_EQ(entry_of(p).rebroadcasts, 2);
  EXPECT_EQ(leases(), leases_before) << "a lease with nothing to write";
}

// A transaction the node still records a passing refusal of (evicted for room) is sent again once
// there is room, and the line says what the node had said, not that it lost it: in a payout's
// refresh, and in the runtime pass's follow of an entry nothing awaits.
TEST_F(NodeRefusals, AReSendAfterAPassingRefusalSaysWhatTheNodeSaid) {
  for (const bool of_a_payout : {true, false}) {
    SCOPED_TRACE(of_a_payout ? "a payout's refresh" : "an entry nothing awaits");
    new_node([](params::ChainParams& params) { params.max_mempool_txs = 1; });
    const Payout p = of_a_payout ? payout("pending") : sent_tx(record_, wallet::kSentStatePending);
    ASSERT_TRUE(ring_->offer(p.tx));
    const muroknative::MurokNativeTxV1 richer = RingNode::transfer(p.tag + 1000, 2 * RingNode::kFee);
    ASSERT_TRUE(ring_->offer(richer));
    ring_->mine({richer});
    const auto status = ring_->client().get_tx_status(p.txid);
    ASSERT_TRUE(status) << status.error().message();
    ASSERT_EQ(status->location, "rejected");
    ASSERT_EQ(status->reason, mempool::kEvictedRecord);

    if (of_a_payout) {
      ASSERT_FALSE(refresh(p).error);
    } else {
      process_runtime_pass(*service_);
    }
    EXPECT_TRUE(ring_->pool().has_tx(p.txid));
    const std::string said = (of_a_payout ? "merchant transfer " + p.transfer.id : "merchant wallet " + record_.id) +
                             ": sent txid " + common::to_hex(p.txid) +
                             " again: the node had refused it for a passing reason: " + mempool::kEvictedRecord + "\n";
    EXPECT_TRUE(std::ranges::any_of(log_lines_, [&](const std::string& line) { return line == said; }))
        << said << ::testing::PrintToString(log_lines_);
  }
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
