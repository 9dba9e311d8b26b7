#include "tarvel/wallet/send/stalled_sends.h"

#include <gmock/gmock.h>

#include <functional>
#include <map>
#include <mutex>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "tarvel/node/rpc/ring_node_test_support.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/node/rpcclient/scripted_node_test_support.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/wallet/builder/builder_test_support.h"
#include "tarvel/wallet/send/send_test_support.h"
#include "tarvel/wallet/status/status.h"
#include "tarvel/wallet/sync/output_source.h"
#include "tarvel/wallet/sync/spent_outputs.h"

namespace tarvel::wallet {
namespace {

using namespace std::chrono_literals;
using common::testing::error_of;

// The claimant a test names as still running; every other process counts as ended.
constexpr std::string_view kRunningClaimant = "a send still running";

WalletOptions on_clock(common::Clock& clock) {
  WalletOptions options;
  options.clock = &clock;
  options.process_running = [](std::string_view claimant) { return claimant == kRunningClaimant; };
  return options;
}

class StalledSends : public ::testing::Test {
 protected:
  // A journal entry in `state` tracking `gidx`, recorded now.
  Hash32 journaled(std::uint8_t id, std::string_view state, std::optional<std::uint64_t> gidx = std::nullopt) {
    const Hash32 txid{id, 0x5D};
    SentTransaction entry;
    entry.txid = txid;
    entry.state = state;
    entry.raw_tx_hex = "0300" + common::to_hex(txid);
    EXPECT_TRUE(record_sent_murok_native(wallet_.path(), entry, wallet_.options()));
    if (gidx) {
      EXPECT_TRUE(wallet_.open().store->record_sent_inputs(txid, {wallet_.row(*gidx)}));
    }
    return txid;
  }
  SentTransaction entry(const Hash32& txid) const {
    const std::vector<SentTransaction> entries = wallet_.open().store->list_sent_transactions(0).value();
    for (const SentTransaction& e : entries) {
      if (e.txid == txid) return e;
    }
    ADD_FAILURE() << "no journal entry";
    return {};
  }

  common::FakeClock clock_;
  testing::WalletDir wallet_{0x32, on_clock(clock_)};
};

// A claim is released once nothing vouches for it: no journal entry holding its inputs, its process
// gone, and ten minutes since it was made.
TEST_F(StalledSends, ClaimsOfSendsThatStoppedAreReleasedAfterTenMinutes) {
  struct Row {
    std::uint64_t gidx;
    std::string situation;
    bool released;
  };
  const std::vector<Row> rows{
      {10, "no journal entry, process gone, ten minutes old", true},
      {11, "no journal entry, process gone, one second short of ten minutes", false},
      {12, "no journal entry, ten minutes old, process still running", false},
      {13, "frozen by a version whose claims carried no time nor process", true},
      {14, "tracked by a transfer in the pool", false},
      {15, "tracked by a built transfer (the refresh settles those)", false},
      {16, "tracked by a transfer built to be sent by hand, claimed again by a send that stopped", true},
      {17, "tracked by a transfer whose broadcast failed, claimed again by a send that stopped", true},
  };
  std::vector<OwnedOutput> outputs;
  for (const Row& row : rows) outputs.push_back(testing::v3_output(row.gidx, 100 + row.gidx));
  outputs[3].is_frozen = true;  // 13, frozen through the upsert: no time, no process
  wallet_.put(outputs);
  for (std::uint64_t gidx : {10, 12, 14, 15, 16, 17}) wallet_.freeze(gidx);
  wallet_.exec_sql("UPDATE outputs SET frozen_by = '" + std::string(kRunningClaimant) + "' WHERE gidx = 12");
  journaled(1, "pending", 14);
  journaled(2, "built", 15);
  journaled(3, kSentStateBuiltUnsent, 16);
  journaled(4, kSentStateBroadcastFailed, 17);
  clock_.advance(1s);
  wallet_.freeze(11);
  clock_.advance(kStalledSendAge - 1s);

  auto released = release_abandoned_claims(wallet_.path(), wallet_.options());
  ASSERT_TRUE(released) << released.error().message();
  std::vector<std::uint64_t> want, kept;
  for (const Row& row : rows) (row.released ? want : kept).push_back(row.gidx);
  EXPECT_EQ(*released, want);
  EXPECT_EQ(wallet_.frozen_gidxs(), kept);

  clock_.advance(1s);
  EXPECT_EQ(release_abandoned_claims(wallet_.path(), wallet_.options()).value(), std::vector<std::uint64_t>{11});
}

// A node on loopback: "gettxstatus" reports the location set for a txid ("not_found" when none is),
// "sendrawmuroknativetransaction" accepts unless a refusal is set, and every raw transaction sent is
// kept. A location set for after a refusal is reported from the first refusal on.
class PoolNode {
 public:
  PoolNode()
      : node_([this](const std::string& method, const std::string& param) -> std::string {
          std::lock_guard lock(mutex_);
          if (method == "gettxstatus") {
            const auto it = locations_.find(param);
            return fmt::format(R"("result":{{"location":"{}"}})", it == locations_.end() ? "not_found" : it->second);
          }
          if (!refusal_.empty()) {
            locations_.merge(after_refusal_);
            return R"("error":{"code":-26,"message":")" + refusal_ + "\"}";
          }
          sent_.push_back(param);
          return R"("result":{"accepted":true,"state":"pending"})";
        }) {}
  void holds(const Hash32& txid, std::string location) {
    std::lock_guard lock(mutex_);
    locations_[common::to_hex(txid)] = std::move(location);
  }
  void refuses(std::string message) {
    std::lock_guard lock(mutex_);
    refusal_ = std::move(message);
  }
  void holds_after_a_refusal(const Hash32& txid, std::string location) {
    std::lock_guard lock(mutex_);
    after_refusal_[common::to_hex(txid)] = std::move(location);
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  const rpcclient::Client* client() const { return &node_.client(); }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> locations_;
  std::map<std::string, std::string> after_refusal_;
  std::string refusal_;
  std::vector<std::string> sent_;
  rpcclient::testing::AnsweringNode node_;  // last: it answers from the members above
};

// Only a transfer the node once took is sent again when the node lost it, from the journal's raw
// transaction, at most once per ten minutes; a refusal is recorded and reported like a success.
TEST_F(StalledSends, ATransferThePoolLostIsSentAgainOncePerTenMinutes) {
  PoolNode node;
  const Hash32 lost = journaled(1, "pending");
  const Hash32 held = journaled(2, "pending");
  node.holds(held, "mempool_v21");
  // The node reports each of these "not_found"; a merchant's "failed" and "canceled" are payouts
  // their sender reported as ended, so sending one again could pay twice.
  std::uint8_t n = 3;
  for (std::string_view never :
       {"built", "built-unsent", "broadcast-failed", "rejected", "confirmed", "failed", "canceled"}) {
    journaled(n++, never);
  }
  const auto rebroadcast = [&] {
    auto sent = rebroadcast_lost_transfers(node.client(), wallet_.path(), 50, wallet_.options());
    EXPECT_TRUE(sent) << sent.error().message();
    return sent.value_or(std::vector<Rebroadcast>{});
  };

  // A send whose sender still waits on the node's answer ("sending") is taken like a pending one.
  const Hash32 unanswered = journaled(n++, "sending");

  auto first = rebroadcast();
  std::vector<Hash32> first_txids;
  for (const Rebroadcast& r : first) {
    first_txids.push_back(r.txid);
    EXPECT_TRUE(r.sent);
  }
  EXPECT_THAT(first_txids, ::testing::UnorderedElementsAre(lost, unanswered));
  EXPECT_THAT(node.sent(), ::testing::UnorderedElementsAre(entry(lost).raw_tx_hex, entry(unanswered).raw_tx_hex));
  EXPECT_EQ(entry(lost).rebroadcasts, 1);
  EXPECT_EQ(entry(lost).rebroadcast_at, clock_.now().unix_seconds());
  EXPECT_EQ(entry(lost).state, "pending");

  clock_.advance(kRebroadcastInterval - 1s);
  EXPECT_TRUE(rebroadcast().empty());
  clock_.advance(1s);
  node.refuses("murok key image already spent");
  auto refused = rebroadcast();
  ASSERT_EQ(refused.size(), 2u);
  for (const Rebroadcast& r : refused) {
    ASSERT_FALSE(r.sent);
    EXPECT_EQ(error_of(r.sent).message(), "murok key image already spent");
  }
  EXPECT_EQ(entry(lost).rebroadcasts, 2);
  EXPECT_EQ(entry(lost).last_error, "murok key image already spent");
  EXPECT_EQ(node.sent().size(), 2u);
  EXPECT_EQ(error_of(rebroadcast_lost_transfers(nullptr, wallet_.path(), 50)).message(), "nil rpc client");
}

// A re-send refused with the transaction's own key images: a block took it between the sync's
// question and the re-send. Asked again, the node has it in a block, so the entry is not closed and
// its input stays frozen until the journal's refresh confirms it.
TEST_F(StalledSends, AReSendRefusedBecauseABlockTookItIsConfirmedNotClosed) {
  wallet_.put({testing::v3_output(10, 500)});
  PoolNode node;
  const Hash32 txid = journaled(1, "pending");
  wallet_.claim_for(txid, {10});
  node.refuses("key_image_chain_conflict: duplicate murok nullifier/linking tag");
  node.holds_after_a_refusal(txid, "chain_muroknative");

  auto tried = rebroadcast_lost_transfers(node.client(), wallet_.path(), 50, wallet_.options());
  ASSERT_TRUE(tried) << tried.error().message();
  ASSERT_EQ(tried->size(), 1u);
  EXPECT_FALSE((*tried)[0].sent);
  EXPECT_FALSE((*tried)[0].ended);
  EXPECT_EQ(entry(txid).state, "pending");
  EXPECT_EQ(wallet_.frozen_gidxs(), std::vector<std::uint64_t>{10});

  ASSERT_TRUE(refresh_ring_wallet_tx_statuses(node.client(), wallet_.path(), 50, wallet_.options()));
  EXPECT_EQ(entry(txid).state, "confirmed");
  EXPECT_TRUE(wallet_.row(10).is_spent);
  EXPECT_TRUE(wallet_.frozen_gidxs().empty());
}

// The wallet's output 10 and a "pending" journal entry of the ring node's transfer `tx`, which
// spends and holds it frozen; its txid.
Hash32 journal_pending_transfer(testing::WalletDir& wallet, const muroknative::MurokNativeTxV1& tx) {
  wallet.put({testing::v3_output(10, 500)});
  const Hash32 txid = muroknative::tx_id(tx);
  SentTransaction sent;
  sent.txid = txid;
  sent.raw_tx_hex = rpc::testing::RingNode::raw_hex(tx);
  sent.state = "pending";
  EXPECT_TRUE(record_sent_murok_native(wallet.path(), sent, wallet.options()));
  wallet.claim_for(txid, {10});
  return txid;
}

// That `resent`, one pass's re-sends, was one refused for good, and closed `entry`.
void expect_closed_by_its_refused_resend(const std::vector<Rebroadcast>& resent, const SentTransaction& entry) {
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_TRUE(resent[0].ended);
  EXPECT_EQ(entry.state, "rejected");
  EXPECT_EQ(entry.last_status, kResendRefusedStatus);
}

// One pass of the wallet's sync against `node`: the journal's refresh, then the re-send of what the
// node lacks; what was re-sent.
std::vector<Rebroadcast> sync_pass(const rpcclient::Client& node, const testing::WalletDir& wallet) {
  EXPECT_TRUE(refresh_ring_wallet_tx_statuses(&node, wallet.path(), 50, wallet.options()));
  auto resent = rebroadcast_lost_transfers(&node, wallet.path(), 50, wallet.options());
  EXPECT_TRUE(resent) << resent.error().message();
  return resent.value_or(std::vector<Rebroadcast>{});
}

// A transfer of the wallet against a node that refuses its re-send, as the wallet's sync meets it:
// the journal's refresh, then the re-send of what the node lacks. Only a final refusal, or one about
// the transaction two hours after the transfer was made, closes the entry and frees its input; a
// node that cannot judge now never does. Each row is one node situation, read through its answers.
TEST_F(StalledSends, ARefusedTransferWaitsUntilTheRefusalIsFinalOrTwoHoursOld) {
  using rpc::testing::RingNode;
  struct Row {
    std::string name;
    std::function<void(RingNode&, const muroknative::MurokNativeTxV1&)> arrange;
    std::string first_refusal;  // the node's answer to the first re-send
    bool ends_at_once;          // closed by the first refusal
    bool ends_at_two_hours;     // else closed by the refusal of the re-send due at two hours
  };
  constexpr std::string_view kInPool = "key_image_mempool_conflict: duplicate murok nullifier/linking tag";
  constexpr std::string_view kOnChain = "key_image_chain_conflict: duplicate murok nullifier/linking tag";
  const std::vector<Row> rows{
      {"another transaction spending the input waits in the pool",
       [](RingNode& node, const muroknative::MurokNativeTxV1&) {
         ASSERT_TRUE(node.offer(RingNode::transfer(7, RingNode::kFee + 1)));
       },
       std::string(kInPool), false, true},
      {"another transaction spending the input is in a block",
       [](RingNode& node, const muroknative::MurokNativeTxV1&) {
         node.mine({RingNode::transfer(7, RingNode::kFee + 1)});
       },
       std::string(kOnChain), true, true},
      {"the node catches up a block's payload",
       [](RingNode& node, const muroknative::MurokNativeTxV1&) { node.mine_payload_later(); },
       "native state catching up", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    common::FakeClock clock;
    testing::WalletDir wallet(0x33, on_clock(clock));
    RingNode node;
    const muroknative::MurokNativeTxV1 tx = RingNode::transfer(7);
    const Hash32 txid = journal_pending_transfer(wallet, tx);
    row.arrange(node, tx);

    const auto sync_pass = [&] { return wallet::sync_pass(node.client(), wallet); };
    const auto journal_entry = [&] { return wallet.open().store->find_sent_transaction(txid).value().value(); };

    const std::vector<Rebroadcast> first = sync_pass();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(error_of(first[0].sent).message(), row.first_refusal);
    EXPECT_EQ(first[0].ended, row.ends_at_once);
    if (row.ends_at_once) {
      EXPECT_EQ(journal_entry().state, "rejected");
      EXPECT_EQ(journal_entry().last_status, kResendRefusedStatus);
      EXPECT_TRUE(wallet.frozen_gidxs().empty());
      continue;
    }
    // The node's record of the refusal reads "rejected", which passes: the entry waits, its input
    // held, and is not sent again before its interval.
    EXPECT_TRUE(sync_pass().empty());
    EXPECT_EQ(journal_entry().state, "pending");
    EXPECT_EQ(wallet.frozen_gidxs(), std::vector<std::uint64_t>{10});
    // Refused again ten minutes after the transfer was made, and one interval short of two hours:
    // neither refusal ends it.
    for (const std::chrono::seconds wait : {kRebroadcastInterval, kRefusedSendGiveUp - 2 * kRebroadcastInterval}) {
      clock.advance(wait);
      ASSERT_EQ(sync_pass().size(), 1u);
      EXPECT_EQ(journal_entry().state, "pending");
      EXPECT_EQ(wallet.frozen_gidxs(), std::vector<std::uint64_t>{10});
    }

    clock.advance(kRebroadcastInterval);
    const std::vector<Rebroadcast> late = sync_pass();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].ended, row.ends_at_two_hours);
    EXPECT_EQ(journal_entry().state, row.ends_at_two_hours ? "rejected" : "pending");
    EXPECT_EQ(wallet.frozen_gidxs().empty(), row.ends_at_two_hours);
    if (row.ends_at_two_hours) continue;

    // Once the node is whole again, the same bytes are taken.
    node.deliver_payload();
    clock.advance(kRebroadcastInterval);
    const std::vector<Rebroadcast> taken = sync_pass();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_TRUE(taken[0].sent);
    EXPECT_TRUE(sync_pass().empty());
    EXPECT_EQ(journal_entry().state, "pending");
    EXPECT_EQ(journal_entry().last_status, "mempool_v21");
    EXPECT_EQ(wallet.frozen_gidxs(), std::vector<std::uint64_t>{10});
  }
}

// A pooled transfer of the wallet whose key image a block spends with another transaction: the
// block takes it out of the node's pool with a record of the conflict, so one sync closes its
// journal entry "rejected" and frees its input, and the wallet's next send meets neither a pending
// outgoing transfer nor a frozen output.
TEST_F(StalledSends, APooledTransferABlockConflictsWithEndsAtTheNextSyncAndFreesTheWallet) {
  using rpc::testing::RingNode;
  common::FakeClock clock;
  testing::WalletDir wallet(0x34, on_clock(clock));
  RingNode node;
  const muroknative::MurokNativeTxV1 tx = RingNode::transfer(7);
  const Hash32 txid = journal_pending_transfer(wallet, tx);
  ASSERT_TRUE(node.offer(tx));

  node.mine({RingNode::transfer(7, RingNode::kFee + 1)});

  ASSERT_TRUE(refresh_ring_wallet_tx_statuses(&node.client(), wallet.path(), 50, wallet.options()));
  const SentTransaction entry = wallet.open().store->find_sent_transaction(txid).value().value();
  EXPECT_EQ(entry.state, "rejected");
  EXPECT_EQ(entry.last_error, "key_image_chain_conflict: duplicate murok nullifier/linking tag");
  auto status = ring_wallet_status(wallet.path(), wallet.options(), params::empty_env());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(std::get<std::int64_t>(status->at("pending_outgoing").value), 0);
  EXPECT_EQ(std::get<std::int64_t>(status->at("frozen_outputs").value), 0);
}

// A pending send whose ring names the mint of a block that then leaves the chain: the node lets it
// go at the switch with the ring members' refusal, which passes (the chain could hold that ring
// again), so the wallet keeps the entry and its input frozen and re-sends it on its pacing; at two
// hours a refused re-send closes it ("resend-refused"), nothing is pending or frozen, and another
// transfer of that key image is admitted.
TEST_F(StalledSends, ASendTheNewChainCanTakeNoMoreIsClosedByARefusedReSendAtTwoHours) {
  using rpc::testing::RingNode;
  common::FakeClock clock;
  testing::WalletDir wallet(0x35, on_clock(clock));
  RingNode node;
  node.mine();  // A1, a mint alone
  const muroknative::MurokNativeTxV1 tx = RingNode::transfer_naming(7, node.tip_mint_note());
  const Hash32 txid = journal_pending_transfer(wallet, tx);
  ASSERT_TRUE(node.offer(tx));

  node.switch_branch(1);

  const std::string refusal =
      "verify_murok_ring_members: murok ring member commitment missing from output set: input=0 member=63";
  auto status = node.client().get_tx_status(txid);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->state, "rejected");
  EXPECT_EQ(status->reason, refusal);
  const auto journal_entry = [&] { return wallet.open().store->find_sent_transaction(txid).value().value(); };
  const std::vector<Rebroadcast> first = sync_pass(node.client(), wallet);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(error_of(first[0].sent).message(), refusal);
  EXPECT_FALSE(first[0].ended);
  EXPECT_EQ(journal_entry().state, "pending");
  EXPECT_EQ(journal_entry().last_error, refusal);
  EXPECT_EQ(wallet.frozen_gidxs(), std::vector<std::uint64_t>{10});

  clock.advance(kRefusedSendGiveUp);
  const std::vector<Rebroadcast> late = sync_pass(node.client(), wallet);
  expect_closed_by_its_refused_resend(late, journal_entry());
  auto report = ring_wallet_status(wallet.path(), wallet.options(), params::empty_env());
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(std::get<std::int64_t>(report->at("pending_outgoing").value), 0);
  EXPECT_EQ(std::get<std::int64_t>(report->at("frozen_outputs").value), 0);
  EXPECT_TRUE(node.offer(RingNode::transfer(7)));
}

// A send over two hours old, confirmed, whose block then leaves the chain with its parent's (the
// transaction an output of which its ring names): the sync's take-back reopens its entry, and the
// node parks both, pools the parent again and refuses the send for that ring member, a passing
// refusal, at every settle. From the reopen on the send is waited for as a new one is: its refused
// re-send keeps the entry open and its input frozen; once a block mines the parent again, the
// node's park pools the send and it is mined; if none does, a re-send refused two hours after the
// reopen closes it.
TEST_F(StalledSends, ASendIsWaitedForAsANewOneAfterItsBlockLeft) {
  using rpc::testing::RingNode;
  constexpr std::uint32_t kParentTag = 950000;  // its first output is output_note(kParentTag)
  const std::string refusal =
      "verify_murok_ring_members: murok ring member commitment missing from output set: input=0 member=63";
  for (const bool parent_mined_again : {true, false}) {
    SCOPED_TRACE(parent_mined_again ? "its parent mined again" : "its parent never mined again");
    common::FakeClock clock;
    testing::WalletDir wallet(0x36, on_clock(clock));
    RingNode node;
    const muroknative::MurokNativeTxV1 parent = RingNode::transfer(kParentTag);
    const muroknative::MurokNativeTxV1 tx = RingNode::transfer_naming(kParentTag + 100, kParentTag);
    // The wallet's input carries the key image the send spends, so the sync finds its spend on chain.
    OwnedOutput input = testing::v3_output(10, 500);
    input.key_image.assign(tx.vin.at(0).key_image.begin(), tx.vin.at(0).key_image.end());
    wallet.put({input});
    const Hash32 txid = journal_pending_transfer(wallet, tx);
    const auto journal_entry = [&] { return wallet.open().store->find_sent_transaction(txid).value().value(); };
    RpcOutputSource chain(&node.client());

    clock.advance(kRefusedSendGiveUp + 1min);
    node.mine({parent});
    node.mine({tx});
    ASSERT_EQ(mark_outputs_spent_on_chain(chain, *wallet.open().store).value(), 1);
    EXPECT_TRUE(sync_pass(node.client(), wallet).empty());
    ASSERT_EQ(journal_entry().state, "confirmed");

    node.switch_branch(2);
    clock.advance(1min);
    ASSERT_EQ(take_back_spends_off_chain(chain, *wallet.open().store, 0).value(), 1);
    EXPECT_EQ(journal_entry().state, "pending");
    EXPECT_EQ(journal_entry().reopened_at, clock.now().unix_seconds());
    EXPECT_EQ(wallet.frozen_gidxs(), std::vector<std::uint64_t>{10});
    const auto status = node.client().get_tx_status(txid);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->location, "rejected");
    EXPECT_EQ(status->reason, refusal);

    const std::vector<Rebroadcast> refused = sync_pass(node.client(), wallet);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(error_of(refused[0].sent).message(), refusal);
    EXPECT_FALSE(refused[0].ended) << "a send whose block left was given up as one two hours old";
    EXPECT_EQ(journal_entry().state, "pending");
    EXPECT_EQ(wallet.frozen_gidxs(), std::vector<std::uint64_t>{10});

    if (parent_mined_again) {
      node.mine({parent});
      EXPECT_TRUE(node.pool().has_tx(txid)) << "the park did not pool it once its parent was mined";
      node.mine({tx});
      EXPECT_TRUE(sync_pass(node.client(), wallet).empty());
      EXPECT_EQ(journal_entry().state, "confirmed");
      EXPECT_TRUE(wallet.frozen_gidxs().empty());
      continue;
    }
    clock.advance(kRefusedSendGiveUp);
    const std::vector<Rebroadcast> late = sync_pass(node.client(), wallet);
    expect_closed_by_its_refused_resend(late, journal_entry());
    EXPECT_TRUE(wallet.frozen_gidxs().empty());
  }
}

}  // namespace
}  // namespace tarvel::wallet
