#include "tarvel/merchant/payments/journal_repair.h"

#include <gmock/gmock.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <iterator>
#include <span>

#include "common/clock_test_support.h"
#include "common/hex.h"
#include "tarvel/merchant/payments/lost_sends.h"
#include "tarvel/merchant/payments/payout_verdicts.h"
#include "tarvel/merchant/payments/preparation_workflow.h"
#include "tarvel/merchant/payments/runtime_pass.h"
#include "tarvel/merchant/payments/transfer_refresh.h"
#include "tarvel/merchant/payments/tx_records.h"
#include "tarvel/merchant/payments/wallet_status.h"
#include "tarvel/merchant/routes/transfer_test_support.h"
#include "tarvel/merchant/store/split_plans.h"
#include "tarvel/merchant/store/workflow_jobs.h"
#include "tarvel/wallet/send/journal.h"
#include "tarvel/wallet/send/stalled_sends.h"
#include "tarvel/wallet/status/status.h"
#include "tarvel/wallet/sync/output_source.h"
#include "tarvel/wallet/sync/spent_outputs.h"

namespace tarvel::merchant {
namespace {

using namespace std::chrono_literals;
using testing::kTVL;
using testing::text_at;
using testing::tx_status_result;
using wallet::testing::ScriptedNode;

constexpr std::string_view kSendRaw = "sendrawmuroknativetransaction";
constexpr std::string_view kInPool = "key_image_mempool_conflict: duplicate murok nullifier/linking tag";
constexpr std::string_view kOnChain = "key_image_chain_conflict: duplicate murok nullifier/linking tag";

// A chain that holds none of the wallet's spends: what the wallet's sync meets once the block of a
// send left it.
class ChainWithoutTheSpends final : public wallet::OutputSource {
 public:
  common::Result<std::uint64_t> get_out_count() override { return 0; }
  common::Result<std::optional<wallet::OutputRecord>> get_output_record(std::uint64_t) override { return std::nullopt; }
  common::Result<wallet::OutputRange> get_outputs_range(std::uint64_t, std::uint64_t) override {
    return wallet::OutputRange{};
  }
  common::Result<std::vector<std::optional<wallet::KeyImageSpend>>> get_key_image_spends(
      std::span<const muroknative::Hash32> key_images) override {
    return std::vector<std::optional<wallet::KeyImageSpend>>(key_images.size());
  }
};

// Journal entries of a wallet of the shop, each in a wallet of its own so that rows do not meet, as
// the runtime pass finds them.
class JournalRepair : public testing::OpenTransferHarness {
 protected:
  // A wallet of two outputs, and a transaction of it sent now under a new key (its entry
  // "pending", its input frozen); the wallet and the txid.
  std::pair<WalletRecord, std::string> sent_from_new_wallet() {
    const WalletRecord wallet = add_wallet({10 * kTVL, 10 * kTVL});
    node_.answer_again(std::string(kSendRaw));
    node_.answer_results(std::string(kSendRaw), {R"({"accepted":true,"state":"accepted"})"});
    const std::string txid = send_from(wallet, new_id("key"));
    return {wallet, txid};
  }
  wallet::SentTransaction entry_of(const WalletRecord& wallet, const std::string& txid) {
    return fixture_of(wallet).open().store->find_sent_transaction(*rpcclient::parse_hex32(txid)).value().value();
  }
  std::int64_t status_count_of(const WalletRecord& wallet, std::string_view key) {
    auto status = wallet::ring_wallet_status(fixture_of(wallet).ref().dir, service_->wallet_options(), service_->env());
    EXPECT_TRUE(status) << status.error().message();
    return status ? std::get<std::int64_t>(status->at(std::string(key)).value) : -1;
  }
  // A preparation stage of `t` that sent `stage_txid`, its workflow's current stage `current_stage`.
  void with_stage(const Transfer& t, const std::string& stage_txid, const std::string& current_stage) {
    const PreparationWorkflow workflow{.version = std::string(kTransferWorkflowVersion),
                                       .final_to_address = t.to_address,
                                       .final_amount = kTVL,
                                       .stage = 1,
                                       .last_preparation_txid = current_stage};
    EXPECT_TRUE(
        record_preparation_job(service_->store(), {.merchant_id = t.merchant_id,
                                                   .wallet_id = t.wallet_id,
                                                   .transfer_id = t.id,
                                                   .state = t.state,
                                                   .last_txid = stage_txid,
                                                   .workflow_json = encode_preparation_workflow(workflow).value()}));
  }
  int sends() { return node_.calls(std::string(kSendRaw)); }
  // The wallet's store on the service's clock.
  wallet::OpenedWallet store_of(const WalletRecord& wallet) {
    return wallet::open_ring_sqlite(fixture_of(wallet).ref().dir, service_->wallet_options()).value();
  }
  // What the wallet's sync records once a block at `height` holds the send `txid`: its input spent
  // by it.
  void mined(const WalletRecord& wallet, const std::string& txid, std::uint64_t height) {
    const wallet::Hash32 id = *rpcclient::parse_hex32(txid);
    auto opened = store_of(wallet);
    const std::vector<std::uint64_t> inputs = opened.store->list_tracked_rows(id).value();
    ASSERT_EQ(inputs.size(), 1u);
    ASSERT_EQ(opened.store->record_chain_spends({}, {{.gidx = inputs[0], .height = height, .txid = id}}).value(), 1);
  }
  // What the wallet's sync does once that block left the chain: it takes the spend back, which
  // reopens the send's entry and holds its input again.
  void block_left(const WalletRecord& wallet) {
    ChainWithoutTheSpends chain;
    ASSERT_EQ(wallet::take_back_spends_off_chain(chain, *store_of(wallet).store, 0).value(), 1);
  }
  // The number of [WARN] lines about the transfer `id` saying `words`.
  std::int64_t lines_saying(const std::string& id, const std::string& words) {
    return std::ranges::count_if(log_lines_, [&](const std::string& line) {
      return line == "[WARN] merchant transfer " + id + ": " + words + "\n";
    });
  }
  // Whether a line from the `from`-th on says `text`.
  bool logged(std::string_view text, std::size_t from = 0) {
    return std::any_of(log_lines_.begin() + static_cast<std::ptrdiff_t>(std::min(from, log_lines_.size())),
                       log_lines_.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }
  // What a runtime pass does with the wallet: the node's last words on its open entries read, its
  // sync (the journal's refresh included), then the repair of its journal by those words.
  void pass_over(const WalletRecord& wallet) {
    auto words = read_last_words(*service_, wallet);
    ASSERT_TRUE(words) << words.error().message();
    ASSERT_TRUE(sync_wallet_record(*service_, &wallet, /*refresh_sent=*/true).result);
    ASSERT_TRUE(repair_wallet_journal(*service_, wallet, *words));
  }
  // What a ringwallet-sync run by hand on the shop's folder does to its journal: the wallet's own
  // rule, which leaves nothing to the runtime pass.
  void refreshed_by_hand(const WalletRecord& wallet) {
    ASSERT_TRUE(wallet::refresh_ring_wallet_tx_statuses(&service_->rpc(), fixture_of(wallet).ref().dir, 50,
                                                        service_->wallet_options()));
  }
  // The repair of the wallet's journal alone, by the last words its entries hold now (no sync
  // between them).
  common::Status repair(const WalletRecord& wallet) {
    auto words = read_last_words(*service_, wallet);
    if (!words) return std::unexpected(std::move(words.error()));
    return repair_wallet_journal(*service_, wallet, *words);
  }
};

// A send no merchant record awaits (a hand-run send on the shop's folder, a maintenance stage, a
// cleared final, a stage of a transfer that finished preparing, a confirmed payout whose block left
// the chain) follows the wallet's own rule: sent again when due, closed at once by a final refusal,
// closed by a refusal about it only two hours after it was made, kept while the node, asked again,
// holds it, and settled by the node's answer, also beyond the newest entries the sync refreshes (an
// answer that changes only the entry's state and last status is written too).
TEST_F(JournalRepair, ASendNothingAwaitsFollowsTheWalletsOwnRule) {
  // The send mined and settled, then, `later`, its block leaves the chain: the wallet's sync reopens
  // its entry.
  const auto block_left_after = [&](const WalletRecord& w, const std::string& txid, common::Duration later) {
    mined(w, txid, 1);
    ASSERT_TRUE(repair(w));
    ASSERT_EQ(entry_of(w, txid).state, "confirmed");
    clock_.advance(later);
    block_left(w);
  };
  // A confirmed payout whose send is two hours old when its block leaves.
  const auto confirmed_whose_block_left = [&](const WalletRecord& w, const std::string& txid) {
    put_on(w, {.state = "confirmed", .txid = txid, .last_status = "chain_muroknative"});
    block_left_after(w, txid, 2h);
  };
  // A stage of a transfer that finished preparing and went on to `state`, whose block left.
  const auto stage_whose_block_left = [&](std::string_view state) {
    return [&, state](const WalletRecord& w, const std::string& txid) {
      with_stage(put_on(w, {.state = state, .txid = std::string(64, 'c')}), txid, txid);
      block_left_after(w, txid, 0s);
    };
  };
  const struct {
    const char* name;
    common::Duration age;     // of the send when the pass meets it
    std::string refusal;      // of the re-send; empty: taken
    std::string asked_again;  // the node's location after the re-send
    const char* state;        // the entry's after the pass
    const char* last_status;  // the entry's after the pass
    bool input_held;
    std::function<void(const WalletRecord&, const std::string& txid)> record{};  // naming it
    std::string first_answer = "not_found";  // the node's, before any re-send
    int newer_entries = 0;                   // journal entries updated after it
    const char* state_before = "pending";    // the entry's when the pass meets it
  } rows[] = {
      {"taken", 0s, "", "mempool_v21", "pending", "mempool_v21", true},
      {"refused for good", 0s, std::string(kOnChain), "not_found", "rejected", "resend-refused", false},
      {"refused about it, fresh", 0s, std::string(kInPool), "not_found", "pending", "not_found", true},
      {"refused about it, two hours old", 2h, std::string(kInPool), "not_found", "rejected", "resend-refused", false},
      {"refused about it, two hours old, held when asked again", 2h, std::string(kInPool), "mempool_v21", "pending",
       "mempool_v21", true},
      {"a stage of a transfer that finished preparing", 0s, "", "mempool_v21", "pending", "mempool_v21", true,
       [&](const WalletRecord& w, const std::string& txid) {
         with_stage(put_on(w, {.state = "pending", .txid = std::string(64, 'c')}), txid, txid);
       }},
      {"a stage of a confirmed transfer, reopened", 0s, "", "mempool_v21", "pending", "mempool_v21", true,
       stage_whose_block_left("confirmed")},
      {"a stage of a sending transfer, reopened", 0s, "", "mempool_v21", "pending", "mempool_v21", true,
       stage_whose_block_left("sending")},
      {"a confirmed payout's, reopened", 0s, "", "mempool_v21", "pending", "mempool_v21", true,
       [&](const WalletRecord& w, const std::string& txid) { put_on(w, {.state = "confirmed", .txid = txid}); }},
      // Its wait starts over when its block leaves the chain, as a new send's does.
      {"a confirmed payout's two hours old, its block left just now, refused about it", 0s, std::string(kInPool),
       "not_found", "pending", "not_found", true, confirmed_whose_block_left},
      {"the same two hours after its block left", 2h, std::string(kInPool), "not_found", "rejected", "resend-refused",
       false, confirmed_whose_block_left},
      {"mined, beyond the newest", 0s, "", "", "confirmed", "chain_muroknative", false, {}, "chain_muroknative", 50},
      {"built, beyond the newest, pooled", 0s, "", "", "pending", "mempool_v21", true, {}, "mempool_v21", 50, "built"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto [wallet, txid] = sent_from_new_wallet();
    if (row.record) row.record(wallet, txid);
    if (std::string_view(row.state_before) != "pending") {
      SQLite::Database(fixture_of(wallet).open().database_path.string(), SQLite::OPEN_READWRITE)
          .exec(fmt::format("UPDATE sent_transactions SET state = '{}' WHERE txid = '{}'", row.state_before, txid));
    }
    add_newer_journal_entries(wallet, row.newer_entries);
    clock_.advance(row.age);
    const int sent_before = sends();
    const int sent = row.first_answer == "not_found" ? 1 : 0;
    answer_next("gettxstatus", {tx_status_result(row.first_answer)});
    if (row.refusal.empty()) {
      node_.answer_results(std::string(kSendRaw), {R"({"accepted":true,"state":"accepted"})"});
    } else {
      node_.answer_bodies(std::string(kSendRaw), {ScriptedNode::refusal(row.refusal)});
    }
    node_.answer_results_once_called(std::string(kSendRaw), "gettxstatus", {tx_status_result(row.asked_again)});

    ASSERT_TRUE(repair(wallet));
    EXPECT_EQ(sends() - sent_before, sent);
    const wallet::SentTransaction entry = entry_of(wallet, txid);
    EXPECT_EQ(entry.state, row.state);
    EXPECT_EQ(entry.last_status, row.last_status);
    EXPECT_EQ(entry.rebroadcasts, sent);
    EXPECT_EQ(fixture_of(wallet).frozen_gidxs().size(), row.input_held ? 1u : 0u);
    const bool input_held_or_spent = row.input_held || std::string_view(row.state) == "confirmed";
    EXPECT_EQ(fixture_of(wallet).open().store->list_spendable()->size(), input_held_or_spent ? 1u : 2u);
    // Not due again within ten minutes.
    ASSERT_TRUE(repair(wallet));
    EXPECT_EQ(sends() - sent_before, sent);
  }
}

// What an ended record names is closed as its ending would have closed it, never sent again, and
// only once the node does not hold it, the record's own row and words kept; what an open record
// awaits (a preparing transfer's current stage, also when its workflow cannot be read) is left to
// that record, and nothing is said of it.
TEST_F(JournalRepair, WhatAnEndedRecordNamesIsLetGoAndWhatARecordAwaitsIsLeftAlone) {
  struct Row {
    const char* name;
    std::function<void(const WalletRecord&, const std::string& txid)> record;
    std::string node_location;  // of the transaction, asked
    const char* state;          // the entry's after the pass
    bool input_held;
    int lines;                         // naming the transaction, of both passes
    bool unanswered_in_lease = false;  // the node answers the repair's first question, then no more
  };
  const auto failed_payout = [&](const WalletRecord& w, const std::string& txid) {
    put_on(w, {.state = "failed", .txid = txid, .last_status = "expired_dropped", .last_error = "dropped after 2h"});
  };
  // What the rows of the transfers and split children naming `txid` say.
  const auto words_naming = [&](const std::string& txid) {
    const std::vector<Transfer> transfers = list_transfers_by_txid(service_->store(), txid).value();
    const std::vector<SplitPaymentChild> children = list_split_children_by_txid(service_->store(), txid).value();
    std::vector<std::string> words;
    for (const Transfer& t : transfers) words.push_back(t.state + ": " + t.last_status + ": " + t.last_error);
    for (const SplitPaymentChild& child : children) words.push_back(child.state + ": " + child.last_error);
    return words;
  };
  const std::vector<Row> rows{
      {"a failed payout, the node not answering once the lease is taken", failed_payout, "not_found", "pending", true,
       0, true},
      {"a failed payout", failed_payout, "not_found", "rejected", false, 1},
      {"a failed payout the node still holds",
       [&](const WalletRecord& w, const std::string& txid) {
         put_on(w,
                {.state = "failed", .txid = txid, .last_status = "rejected", .last_error = "policy_feerate: too low"});
       },
       "mempool_v21", "pending", true, 1},
      {"a failed split child",
       [&](const WalletRecord& w, const std::string& txid) {
         const Transfer parent = put_on(w, {.state = "failed"});
         const std::string group = record_transfer_split_plan(service_->store(), shop_.merchant.id, parent.id,
                                                              7'500 * kTVL, split_payment_chunks(7'500 * kTVL))
                                       .value();
         ASSERT_TRUE(update_split_child_by_sequence(service_->store(), group, 1, txid, "failed", 1000, "gone"));
       },
       "not_found", "rejected", false, 1},
      {"an abandoned preparation stage",
       [&](const WalletRecord& w, const std::string& txid) {
         with_stage(put_on(w, {.state = "preparing"}), txid, std::string(64, 'e'));
       },
       "not_found", "rejected", false, 1},
      {"a canceled transfer's stage",
       [&](const WalletRecord& w, const std::string& txid) {
         with_stage(put_on(w, {.state = "canceled", .last_status = "user-canceled"}), txid, txid);
       },
       "not_found", "canceled", false, 1},
      {"a pending payout",
       [&](const WalletRecord& w, const std::string& txid) { put_on(w, {.state = "pending", .txid = txid}); },
       "not_found", "pending", true, 0},
      {"a preparing transfer's current stage",
       [&](const WalletRecord& w, const std::string& txid) {
         with_stage(put_on(w, {.state = "preparing"}), txid, txid);
       },
       "not_found", "pending", true, 0},
      {"a preparing transfer's stage whose workflow cannot be read",
       [&](const WalletRecord& w, const std::string& txid) {
         const Transfer t = put_on(w, {.state = "preparing"});
         ASSERT_TRUE(record_preparation_job(service_->store(), {.merchant_id = t.merchant_id,
                                                                .wallet_id = t.wallet_id,
                                                                .transfer_id = t.id,
                                                                .state = t.state,
                                                                .last_txid = txid,
                                                                .workflow_json = "{\"stage\":"}));
       },
       "not_found", "pending", true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto [wallet, txid] = sent_from_new_wallet();
    row.record(wallet, txid);
    const std::vector<std::string> words_before = words_naming(txid);
    const int sent_before = sends();
    if (row.unanswered_in_lease) {
      std::vector<std::string> bodies(static_cast<std::size_t>(node_.calls("gettxstatus")), "");
      bodies.push_back(ScriptedNode::answer(tx_status_result(row.node_location)));
      bodies.push_back(ScriptedNode::refusal("node busy"));
      node_.answer_bodies("gettxstatus", bodies);
    } else {
      answer_next("gettxstatus", {tx_status_result(row.node_location)});
    }
    const std::size_t lines_before = log_lines_.size();

    for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(repair(wallet));
    EXPECT_EQ(sends(), sent_before) << "sent again";
    EXPECT_EQ(entry_of(wallet, txid).state, row.state);
    EXPECT_EQ(fixture_of(wallet).frozen_gidxs().size(), row.input_held ? 1u : 0u);
    EXPECT_EQ(status_count_of(wallet, "frozen_outputs"), row.input_held ? 1 : 0);
    std::vector<std::string> naming_it;
    std::copy_if(log_lines_.begin() + static_cast<std::ptrdiff_t>(lines_before), log_lines_.end(),
                 std::back_inserter(naming_it), [&](const std::string& line) { return line.contains(txid); });
    EXPECT_EQ(std::ssize(naming_it), row.lines) << ::testing::PrintToString(naming_it);
    if (row.unanswered_in_lease) {
      // Closed on the first pass the node answers it does not hold it.
      answer_next("gettxstatus", {tx_status_result("not_found")});
      ASSERT_TRUE(repair(wallet));
      EXPECT_EQ(entry_of(wallet, txid).state, "rejected");
      EXPECT_TRUE(fixture_of(wallet).frozen_gidxs().empty());
    }
    EXPECT_EQ(words_naming(txid), words_before) << "the records' rows lost what their endings wrote";
  }
  // The one the node holds is reported once, across both passes, and no record is said to have lost
  // a block.
  EXPECT_EQ(std::ranges::count_if(log_lines_,
                                  [](const std::string& line) {
                                    return line.find("but the node holds it (mempool_v21)") != std::string::npos;
                                  }),
            1);
  EXPECT_FALSE(logged("block left the chain"));
}

// The repair decides its work from the node's answers before it takes the wallet's lease, and takes
// it only when an answer or a due re-send calls for a write: pass after pass over an ended payout the
// pool holds, over any entry while the node does not answer, or over an entry nothing awaits whose
// re-send is not due, it takes no lease and adds no job row; the first pass that calls for a write
// takes one, and closes or sends as it must.
TEST_F(JournalRepair, TheRepairLeasesOnlyToWrite) {
  struct Row {
    const char* name;
    bool ended;           // a failed payout names the entry; else nothing does
    bool unanswered;      // the node does not answer while the pass must wait
    bool sent_before;     // a re-send refused for a pool conflict just now: the next is not due for ten minutes
    const char* waiting;  // the node's location while the pass must wait
    const char* state;    // the entry's once written
    int sends;            // re-sends of that pass
  };
  const Row rows[] = {
      {"an ended payout the pool holds", true, false, false, "mempool_v21", "rejected", 0},
      {"an ended payout, the node not answering", true, true, false, "", "rejected", 0},
      {"an entry nothing awaits, the node not answering", false, true, false, "", "pending", 1},
      {"an entry nothing awaits, its re-send not due", false, false, true, "rejected", "pending", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto [wallet, txid] = sent_from_new_wallet();
    if (row.ended) {
      put_on(wallet, {.state = "failed", .txid = txid, .last_status = "expired_dropped", .last_error = "dropped"});
    }
    if (row.sent_before) {
      answer_next("gettxstatus", {tx_status_result("not_found")});
      node_.answer_bodies(std::string(kSendRaw), {ScriptedNode::refusal(std::string(kInPool))});
      node_.answer_results_once_called(std::string(kSendRaw), "gettxstatus", {tx_status_result("rejected", kInPool)});
      ASSERT_TRUE(repair(wallet));
      ASSERT_EQ(entry_of(wallet, txid).rebroadcasts, 1);
    }
    const std::string jobs = "SELECT COUNT(1) FROM wallet_jobs WHERE wallet_id = '" + wallet.id + "'";
    const std::int64_t jobs_before = count(jobs);
    const int sent_before = sends();
    if (row.unanswered) {
      node_.lose("gettxstatus");
    } else {
      answer_next("gettxstatus", {tx_status_result(row.waiting, row.sent_before ? kInPool : "")});
    }
    for (int pass = 0; pass < 3; ++pass) {
      ASSERT_TRUE(repair(wallet));
      clock_.advance(3min);
    }
    node_.answer_again("gettxstatus");
    EXPECT_EQ(count(jobs), jobs_before) << "a lease with nothing to write";
    EXPECT_EQ(sends(), sent_before);

    // Now the node answers what calls for a write.
    if (row.sent_before) clock_.advance(wallet::kRebroadcastInterval);
    answer_next("gettxstatus", {tx_status_result("not_found")});
    node_.answer_results(std::string(kSendRaw), {R"({"accepted":true,"state":"accepted"})"});
    node_.answer_results_once_called(std::string(kSendRaw), "gettxstatus", {tx_status_result("mempool_v21")});
    ASSERT_TRUE(repair(wallet));
    EXPECT_EQ(count(jobs), jobs_before + 1);
    EXPECT_EQ(sends(), sent_before + row.sends);
    EXPECT_EQ(entry_of(wallet, txid).state, row.state);
  }
}

// The repair writes only under the wallet's lease (a stage's entry may be written before its job's
// row, and a re-send beside the stage's own broadcast would have it refused): while another holder
// keeps the lease past the lease's wait, a repair that has an entry to send again, or the entry of a
// failed payout a block holds to settle, writes nothing in the wallet and fails with the lease's
// error; once the lease is free the next repair sends or settles it.
TEST_F(JournalRepair, TheRepairWritesOnlyUnderTheWalletsLease) {
  for (const bool mined_payout : {false, true}) {
    SCOPED_TRACE(mined_payout ? "a failed payout's entry to settle" : "an entry to send again");
    // A service of its own, so that the repair is the one sleeper on the clock: the renewal of an
    // earlier case's lease would be another.
    start(transfer_config());
    const auto [wallet, txid] = sent_from_new_wallet();
    if (mined_payout) {
      put_on(wallet, {.state = "failed", .txid = txid, .last_status = "expired_dropped", .last_error = "dropped"});
      mined(wallet, txid, 1);
    }
    const wallet::SentTransaction before = entry_of(wallet, txid);
    const std::int64_t now = clock_.now().unix_seconds();
    raw().exec(
        fmt::format("INSERT INTO wallet_locks (wallet_id, lock_id, owner, expires_at, created_at, updated_at) "
                    "VALUES ('{}', 'wlock_elsewhere', 'pid:1:wjob_elsewhere', {}, {}, {})",
                    wallet.id, now + 3600, now, now));
    answer_next("gettxstatus", {tx_status_result("not_found")});
    node_.answer_results(std::string(kSendRaw), {R"({"accepted":true,"state":"accepted"})"});
    node_.answer_results_once_called(std::string(kSendRaw), "gettxstatus", {tx_status_result("mempool_v21")});
    const int sent_before = sends();

    common::Status repaired;
    {
      common::testing::ClockedCall repairing(clock_, [&] { repaired = repair(wallet); });
      EXPECT_TRUE(repairing.waits()) << "the repair did not wait for the wallet's lease";
      EXPECT_EQ(sends(), sent_before);
      clock_.advance(WalletLockTiming{}.deadline + 1s);
      repairing.ends(1h, "the repair, past the lease's wait,");
    }
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error().message(),
              fmt::format("wallet {} is busy with active workflow lock wlock_elsewhere", wallet.id));
    EXPECT_EQ(sends(), sent_before);
    const wallet::SentTransaction held = entry_of(wallet, txid);
    EXPECT_EQ(held.state, before.state);
    EXPECT_EQ(held.last_status, before.last_status);
    EXPECT_EQ(held.rebroadcasts, 0);
    EXPECT_EQ(held.updated_at, before.updated_at);

    raw().exec("DELETE FROM wallet_locks");
    ASSERT_TRUE(repair(wallet));
    if (mined_payout) {
      EXPECT_EQ(sends(), sent_before);
      EXPECT_EQ(entry_of(wallet, txid).state, "confirmed");
      EXPECT_TRUE(fixture_of(wallet).frozen_gidxs().empty());
      continue;
    }
    EXPECT_EQ(sends(), sent_before + 1);
    EXPECT_EQ(entry_of(wallet, txid).rebroadcasts, 1);
  }
}

// An ended payout or split child whose release failed when it ended (the wallet's writes refused,
// or its folder not checkable) keeps its entry open and its input frozen only until the first
// runtime pass once the wallet takes writes again (or its folder can be checked); then the wallet's
// gate for prepared payouts and maintenance (nothing pending, nothing frozen) is open. One whose
// entry was closed but whose unfreeze failed is let go by the journal's refresh of that closed
// entry, in the same pass. A folder that cannot be checked is no folder without the wallet's files:
// its release says that it failed.
TEST_F(JournalRepair, WhatAnEndedSendHeldIsLetGoOnThePassAfterItsReleaseFailed) {
  enum class Refused {
    writes,    // the wallet refuses every write of the release
    unfreeze,  // only its unfreeze
    folder,    // the release is handed a record whose folder cannot be checked; the stored record's can
  };
  const auto payout_refused_for_good = [&](const WalletRecord& w, const std::string& txid) {
    const Transfer t = put_on(w, {.state = "pending", .txid = txid});
    answer_next("gettxstatus", {tx_status_result("rejected", std::string(kOnChain))});
    ASSERT_FALSE(refresh_transfer(*service_, shop_.merchant.id, t.id).error);
    EXPECT_EQ(stored(t.id)->state, "failed");
  };
  const struct {
    const char* name;
    std::function<void(const WalletRecord&, const std::string& txid)> end;
    Refused refused = Refused::writes;
  } rows[] = {
      {"a payout refused for good", payout_refused_for_good},
      {"a payout refused for good, only its unfreeze refused", payout_refused_for_good, Refused::unfreeze},
      {"a split child refused for good",
       [&](const WalletRecord& w, const std::string& txid) {
         const Transfer parent = put_on(w, {.state = "pending", .amount = 7'500 * kTVL});
         const std::string group = record_transfer_split_plan(service_->store(), shop_.merchant.id, parent.id,
                                                              7'500 * kTVL, split_payment_chunks(7'500 * kTVL))
                                       .value();
         ASSERT_TRUE(update_split_child_by_sequence(service_->store(), group, 1, txid, "pending", 1000, ""));
         answer_next("gettxstatus", {tx_status_result("rejected", std::string(kOnChain))});
         ASSERT_FALSE(refresh_transfer(*service_, shop_.merchant.id, parent.id).error);
         EXPECT_EQ(list_split_children_by_txid(service_->store(), txid).value().at(0).state, "failed");
       }},
      {"a payout refused for good, its wallet's folder not checkable",
       [&](const WalletRecord& w, const std::string& txid) {
         const Transfer t =
             put_on(w, {.state = "failed", .txid = txid, .last_status = "rejected", .last_error = kOnChain});
         // A name longer than the system's limit: no one, root included, can look past it.
         WalletRecord unchecked = w;
         unchecked.wallet_dir = (std::filesystem::path(w.wallet_dir) / std::string(NAME_MAX + 1, 'n')).string();
         const common::Status released = release_ended_tx(
             *service_, unchecked, t.id, *rpcclient::parse_hex32(txid),
             {.state = "rejected", .location = "rejected", .txid = txid, .reason = std::string(kOnChain)});
         ASSERT_FALSE(released) << "the release reported success";
         EXPECT_THAT(released.error().message(), ::testing::HasSubstr("file name too long"));
         EXPECT_EQ(lines_saying(t.id, fmt::format("txid {}: what it held is not let go yet, the runtime pass tries "
                                                  "again: {}",
                                                  txid, released.error().message())),
                   1);
       },
       Refused::folder},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto [wallet, txid] = sent_from_new_wallet();
    const auto& files = fixture_of(wallet);
    if (row.refused != Refused::folder) testing::refuse_wallet_releases(files, row.refused == Refused::writes);
    const std::size_t lines_before = log_lines_.size();
    row.end(wallet, txid);
    const std::string_view closed_meanwhile = row.refused == Refused::unfreeze ? "rejected" : "pending";
    EXPECT_EQ(entry_of(wallet, txid).state, closed_meanwhile);
    EXPECT_EQ(files.frozen_gidxs().size(), 1u);
    EXPECT_TRUE(logged("what it held is not let go yet", lines_before));

    if (row.refused != Refused::folder) {
      // Refused again while the writes fail; let go by the first pass after.
      answer_next("gettxstatus", {tx_status_result("not_found")});
      pass_over(wallet);
      EXPECT_EQ(entry_of(wallet, txid).state, closed_meanwhile);
      EXPECT_EQ(files.frozen_gidxs().size(), 1u);
      testing::allow_wallet_releases(files);
    }
    pass_over(wallet);
    EXPECT_EQ(entry_of(wallet, txid).state, "rejected");
    EXPECT_TRUE(files.frozen_gidxs().empty());
    EXPECT_EQ(status_count_of(wallet, "frozen_outputs"), 0);
    EXPECT_EQ(status_count_of(wallet, "pending_outgoing"), 0);
  }
}

// A cancel whose unfreeze the wallet refuses writes nothing of the cancel into the journal: the
// entry stays open with its tracked inputs, and the next pass after the wallet takes writes again
// lets go of it. Closed "canceled" with its tracked inputs forgotten, nothing would ever have
// unfrozen the output.
TEST_F(JournalRepair, ACanceledStageWhoseUnfreezeFailedIsLetGoByTheNextPass) {
  const auto [wallet, txid] = sent_from_new_wallet();
  const Transfer t = put_on(wallet, {.state = "preparing"});
  with_stage(t, txid, txid);
  const auto& files = fixture_of(wallet);
  testing::refuse_wallet_releases(files, /*state_too=*/false);
  answer_next("gettxstatus", {tx_status_result("not_found")});
  ASSERT_TRUE(cancel_transfer(*service_, shop_.merchant.id, t.id));
  EXPECT_EQ(stored(t.id)->state, "canceled");
  EXPECT_EQ(entry_of(wallet, txid).state, "pending");
  EXPECT_EQ(files.frozen_gidxs().size(), 1u);
  EXPECT_TRUE(logged("what it held is not let go yet"));

  testing::allow_wallet_releases(files);
  ASSERT_TRUE(repair(wallet));
  EXPECT_EQ(entry_of(wallet, txid).state, "canceled");
  EXPECT_TRUE(files.frozen_gidxs().empty());
  EXPECT_EQ(status_count_of(wallet, "frozen_outputs"), 0);
}

// The records of many transactions read at once answer each as it would be answered alone: a
// failed split child (its parent named), a confirmed transfer, the current stage of a preparing
// transfer, none for a txid no record names or a blank one.
TEST_F(JournalRepair, TheRecordsOfManyTransactionsAreReadAtOnce) {
  const std::string failed_child(64, 'c'), confirmed(64, 'd'), staged(64, 'e'), nobody(64, 'f');
  const Transfer parent = put_on(record_, {.state = "failed", .amount = 7'500 * kTVL});
  const std::string group = record_transfer_split_plan(service_->store(), shop_.merchant.id, parent.id, 7'500 * kTVL,
                                                       split_payment_chunks(7'500 * kTVL))
                                .value();
  ASSERT_TRUE(update_split_child_by_sequence(service_->store(), group, 1, failed_child, "failed", 1000, "dropped"));
  put_on(record_, {.state = "confirmed", .txid = confirmed, .last_status = "chain_muroknative"});
  const Transfer preparing = put_on(record_, {.state = "preparing"});
  with_stage(preparing, staged, staged);
  const std::vector<std::string> txids = {failed_child, confirmed, staged, nobody, ""};
  const auto records = records_naming_txs(*service_, txids);
  ASSERT_TRUE(records) << records.error().message();
  ASSERT_EQ(records->size(), txids.size());
  const struct {
    const std::string& txid;
    TxRecords::Standing standing;
    TxRecords::Record record;
  } expected[] = {
      {failed_child, TxRecords::Standing::failed, TxRecords::Record::split_child},
      {confirmed, TxRecords::Standing::confirmed, TxRecords::Record::transfer},
      {staged, TxRecords::Standing::awaited, TxRecords::Record::stage},
      {nobody, TxRecords::Standing::none, TxRecords::Record::transfer},
      {txids.back(), TxRecords::Standing::none, TxRecords::Record::transfer},
  };
  for (const auto& one : expected) {
    SCOPED_TRACE(one.txid);
    const TxRecords& found = records->at(one.txid);
    EXPECT_EQ(found.standing, one.standing);
    EXPECT_EQ(found.record, one.record);
    const auto alone = records_naming_tx(*service_, one.txid);
    ASSERT_TRUE(alone) << alone.error().message();
    EXPECT_EQ(alone->standing, one.standing);
    EXPECT_EQ(alone->record_id, found.record_id);
  }
  EXPECT_EQ(records->at(failed_child).record_id, parent.id);
  EXPECT_EQ(records->at(staged).record_id, preparing.id);
}

// Of the records naming one transaction, the strongest is kept, whichever the store reads last
// (transfers, then split children, then preparation stages): an open record, then a canceled one,
// then a failed one, then a confirmed one. Each txid here is named twice, all of them read in one
// batch with a txid no record names.
TEST_F(JournalRepair, TheStrongestRecordOfATransactionWinsWhateverTheOrderItIsRead) {
  using Standing = TxRecords::Standing;
  using Record = TxRecords::Record;
  enum class Second { split_child, stage };  // the record read after the transfer
  const struct {
    const char* name;
    std::string_view transfer_state;
    Second second;
    std::string_view second_state;  // the child's, or that of the transfer whose stage it is
    Standing standing;
    Record record;  // the one kept
  } rows[] = {
      {"a failed transfer over a confirmed split child", "failed", Second::split_child, "confirmed", Standing::failed,
       Record::transfer},
      {"a canceled transfer over a failed split child", "canceled", Second::split_child, "failed", Standing::canceled,
       Record::transfer},
      {"an open transfer over a canceled split child", "pending", Second::split_child, "canceled", Standing::awaited,
       Record::transfer},
      {"an open transfer over an abandoned stage", "pending", Second::stage, "failed", Standing::awaited,
       Record::transfer},
      {"a failed split child over a confirmed transfer", "confirmed", Second::split_child, "failed", Standing::failed,
       Record::split_child},
  };
  std::vector<std::string> txids;
  std::vector<std::string> kept_ids;  // of the record each row keeps
  for (const auto& row : rows) {
    const std::string txid(64, char('a' + txids.size()));
    const Transfer named = put_on(record_, {.state = row.transfer_state, .txid = txid});
    const Transfer other = put_on(record_, {.state = row.second_state});
    if (row.second == Second::split_child) {
      const std::string group =
          record_transfer_split_plan(service_->store(), shop_.merchant.id, other.id, 7'500 * kTVL,
                                     split_payment_chunks(7'500 * kTVL))
              .value();
      ASSERT_TRUE(update_split_child_by_sequence(service_->store(), group, 1, txid, row.second_state, 1000, ""));
    } else {
      with_stage(other, txid, txid);
    }
    txids.push_back(txid);
    kept_ids.push_back(row.record == Record::transfer ? named.id : other.id);
  }
  const std::string nobody(64, 'f');
  txids.push_back(nobody);

  const auto records = records_naming_txs(*service_, txids);
  ASSERT_TRUE(records) << records.error().message();
  ASSERT_EQ(records->size(), txids.size());
  for (std::size_t n = 0; n < std::size(rows); ++n) {
    SCOPED_TRACE(rows[n].name);
    const TxRecords& kept = records->at(txids[n]);
    EXPECT_EQ(kept.standing, rows[n].standing);
    EXPECT_EQ(kept.record, rows[n].record);
    EXPECT_EQ(kept.record_id, kept_ids[n]);
  }
  EXPECT_EQ(records->at(nobody).standing, Standing::none);
}

// A failed payout said to be paid whose block then leaves the chain (the wallet's sync reopens its
// entry) is never sent again, and is not called unpaid while the node may still mine it: in the
// pool, refused for a passing reason or not found, its row says it may be mined again (the node's
// location, one line) and its entry and input stay held; a change of the node's location alone
// rewrites the row without a line; a final refusal says at once that it is not paid now, as the
// node not holding it two hours after its block left does (one pass interval short of that, not
// found, it may still be mined), and only then are its entry and input let go: while the store
// refuses that write of the row, they stay held, and the next pass writes it before letting them
// go. Mined again, it is said to be paid again. An entry reopened by a version that did not record
// when is judged as before: not held, it is paid no more at once.
TEST_F(JournalRepair, APayoutSaidPaidIsHeldWhileItMayBeMinedAgainAfterItsBlockLeft) {
  const struct {
    const char* name;
    std::string location;  // of the transaction, asked after its block left
    std::string reason;
    const char* moved_to;  // a location it moves to while it may be mined again; "": none, it is not paid
    bool reopen_time_kept = true;
    bool not_paid_refused_once = false;  // the store refuses the row's write in the pass that finds it not paid
    bool sent_two_hours_before_mined = false;  // the two hours count from its block's leaving, not its send
  } rows[] = {
      {"pooled again", "mempool_v21", "", "not_found"},
      {"refused for a passing reason", "rejected", std::string(kInPool), "mempool_v21"},
      {"not found", "not_found", "", "rejected"},
      {"not found, sent two hours before its block left", "not_found", "", "rejected", true, false, true},
      {"not found, the row's write refused once two hours after its block left", "not_found", "", "rejected", true,
       true},
      {"refused for good", "rejected", std::string(kOnChain), ""},
      {"refused for good, the row's write refused once", "rejected", std::string(kOnChain), "", true, true},
      {"not found, reopened by a version that did not record when", "not_found", "", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto [wallet, txid] = sent_from_new_wallet();
    const Transfer t = put_on(
        wallet, {.state = "failed", .txid = txid, .last_status = "expired_dropped", .last_error = "dropped after 2h"});
    const std::string paid = verdict_sentence(PayoutVerdict::paid_after_failure, txid);
    const std::string may_be_mined = verdict_sentence(PayoutVerdict::may_be_mined_again, txid);
    const std::string not_paid = verdict_sentence(PayoutVerdict::paid_no_more, txid);
    // As a payout failed by the two-hour drop and mined later.
    if (row.sent_two_hours_before_mined) clock_.advance(wallet::kRefusedSendGiveUp);
    const auto expect_row = [&](std::string_view location, const std::string& said) {
      EXPECT_EQ(stored(t.id)->state, "failed");
      EXPECT_EQ(stored(t.id)->last_status, location);
      EXPECT_EQ(stored(t.id)->last_error, said);
    };
    const auto expect_held = [&](bool held) {
      EXPECT_EQ(entry_of(wallet, txid).state, held ? "pending" : "rejected");
      EXPECT_EQ(fixture_of(wallet).frozen_gidxs().size(), held ? 1u : 0u);
    };
    // The pass that finds it not paid now, while the store refuses the row's write: the row keeps
    // saying `said` at `location`, and its entry and input stay held.
    const auto not_paid_unwritten = [&](std::string_view location, const std::string& said) {
      if (!row.not_paid_refused_once) return;
      refuse_transfer_updates();
      pass_over(wallet);
      allow_transfer_updates();
      expect_row(location, said);
      EXPECT_EQ(lines_saying(t.id, not_paid), 0);
      expect_held(true);
    };
    mined(wallet, txid, 1);
    ASSERT_TRUE(repair(wallet));
    expect_row("chain_muroknative", paid);
    block_left(wallet);
    if (!row.reopen_time_kept) {
      SQLite::Database(fixture_of(wallet).open().database_path.string(), SQLite::OPEN_READWRITE)
          .exec("UPDATE sent_transactions SET reopened_at = 0");
    }
    const int sent_before = sends();

    answer_next("gettxstatus", {tx_status_result(row.location, row.reason)});
    if (row.moved_to[0] == '\0') not_paid_unwritten("chain_muroknative", paid);
    pass_over(wallet);
    pass_over(wallet);
    if (row.moved_to[0] == '\0') {
      expect_row(row.location, not_paid);
      EXPECT_EQ(lines_saying(t.id, not_paid), 1);
      expect_held(false);
      EXPECT_EQ(sends(), sent_before);
      continue;
    }
    expect_row(row.location, may_be_mined);
    EXPECT_EQ(lines_saying(t.id, may_be_mined), 1);
    expect_held(true);
    answer_next("gettxstatus", {tx_status_result(row.moved_to)});
    pass_over(wallet);
    expect_row(row.moved_to, may_be_mined);
    EXPECT_EQ(lines_saying(t.id, may_be_mined), 1);
    expect_held(true);

    // One pass interval short of two hours after its block left, not found: it may still be mined.
    const common::Duration interval = service_->config().background_sync_interval;
    clock_.advance(wallet::kRefusedSendGiveUp - interval);
    answer_next("gettxstatus", {tx_status_result("not_found")});
    pass_over(wallet);
    expect_row("not_found", may_be_mined);
    EXPECT_EQ(lines_saying(t.id, not_paid), 0);
    expect_held(true);
    EXPECT_EQ(sends(), sent_before) << "sent again";
    // Two hours after its block left: held by the pool it may still be mined; not held, it is not
    // paid now.
    clock_.advance(interval);
    answer_next("gettxstatus", {tx_status_result("mempool_v21")});
    pass_over(wallet);
    expect_row("mempool_v21", may_be_mined);
    expect_held(true);
    answer_next("gettxstatus", {tx_status_result("not_found")});
    not_paid_unwritten("mempool_v21", may_be_mined);
    pass_over(wallet);
    expect_row("not_found", not_paid);
    EXPECT_EQ(lines_saying(t.id, not_paid), 1);
    expect_held(false);
    EXPECT_EQ(sends(), sent_before) << "sent again";

    mined(wallet, txid, 2);
    ASSERT_TRUE(repair(wallet));
    expect_row("chain_muroknative", paid);
    EXPECT_EQ(lines_saying(t.id, paid), 2);
    EXPECT_EQ(entry_of(wallet, txid).state, "confirmed");
    EXPECT_TRUE(event_types(t.id).empty());
  }
}

// A confirmed payout (a transfer, or a split child) whose block left the chain and whose entry the
// wallet's rule then closes, on a final refusal (of the node asked, or of a re-send) or on a refusal
// two hours after its block left, keeps "confirmed" and says first that it is not paid now (the
// node's location, one line; a split child's parent names it too), then its entry and input are let
// go: while the store refuses that write of the row, they stay held, and the next pass (the next
// re-send that is due) writes it before letting them go. Mined again, it is said to be paid. A
// preparation stage of a confirmed payout pays no one: its entry is closed with nothing said on the
// payout's row, then and in the passes after.
TEST_F(JournalRepair, AConfirmedPayoutRefusedAfterItsBlockLeftSaysItIsNotPaidNow) {
  enum class Sent { transfer, split_child, stage };
  struct Row {
    const char* name;
    Sent sent;
    std::string refusal;   // of the re-send; empty: the node refuses it for good when asked
    const char* location;  // the row's once told
    bool resend_ends_it = false;     // the re-send's refusal is final, and ends it at once
    bool row_write_refused = false;  // the store refuses the row's write in the pass that would close it
  };
  const Row rows[] = {
      {"refused for good", Sent::transfer, "", "rejected"},
      {"refused for good, the row's write refused once", Sent::transfer, "", "rejected", false, true},
      {"its re-send refused for good, the row's write refused once", Sent::transfer, std::string(kOnChain),
       "resend-refused", true, true},
      {"its re-send refused two hours after its block left", Sent::transfer, std::string(kInPool), "resend-refused"},
      {"its re-send refused two hours after its block left, the row's write refused once", Sent::transfer,
       std::string(kInPool), "resend-refused", false, true},
      {"a split child, refused for good", Sent::split_child, "", ""},
      {"a preparation stage, refused for good", Sent::stage, "", "chain_muroknative"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto [wallet, txid] = sent_from_new_wallet();
    Transfer t;
    std::string group;
    if (row.sent == Sent::split_child) {
      t = put_on(wallet, {.state = "confirmed", .last_status = "split-payment-confirmed", .amount = 7'500 * kTVL});
      group = record_transfer_split_plan(service_->store(), shop_.merchant.id, t.id, 7'500 * kTVL,
                                         split_payment_chunks(7'500 * kTVL))
                  .value();
      for (std::int64_t n = 1; n <= 3; ++n) {
        ASSERT_TRUE(update_split_child_by_sequence(service_->store(), group, n,
                                                   n == 1 ? txid : std::string(64, static_cast<char>('a' + n)),
                                                   "confirmed", 1000, ""));
      }
    } else if (row.sent == Sent::stage) {
      // The payout's own transaction is another; `txid` sent to the wallet itself to prepare it.
      t = put_on(wallet, {.state = "confirmed", .txid = std::string(64, 'f'), .last_status = "chain_muroknative"});
      with_stage(t, txid, std::string(64, 'e'));
    } else {
      t = put_on(wallet, {.state = "confirmed", .txid = txid, .last_status = "chain_muroknative"});
    }
    // What the row (a split child's own) says.
    const auto said = [&]() -> std::string {
      if (row.sent != Sent::split_child) return stored(t.id)->last_error;
      return list_split_children_by_txid(service_->store(), txid).value().at(0).last_error;
    };
    const auto expect_held = [&](bool held) {
      EXPECT_EQ(entry_of(wallet, txid).state, held ? "pending" : "rejected");
      EXPECT_EQ(fixture_of(wallet).frozen_gidxs().size(), held ? 1u : 0u);
    };
    mined(wallet, txid, 1);
    ASSERT_TRUE(repair(wallet));
    ASSERT_EQ(entry_of(wallet, txid).state, "confirmed");
    block_left(wallet);
    const std::string not_paid = verdict_sentence(PayoutVerdict::refused_after_left, txid);

    if (row.refusal.empty()) {
      answer_next("gettxstatus", {tx_status_result("rejected", kOnChain)});
    } else {
      answer_next("gettxstatus", {tx_status_result("not_found")});
      node_.answer_bodies(std::string(kSendRaw), {ScriptedNode::refusal(row.refusal)});
      if (!row.resend_ends_it) {
        pass_over(wallet);
        EXPECT_EQ(entry_of(wallet, txid).state, "pending") << "closed by a refusal as a send two hours old";
        EXPECT_EQ(said(), "");
        clock_.advance(wallet::kRefusedSendGiveUp);
      }
    }
    if (row.row_write_refused) {
      refuse_transfer_updates();
      pass_over(wallet);
      allow_transfer_updates();
      EXPECT_EQ(said(), "");
      EXPECT_EQ(lines_saying(t.id, not_paid), 0);
      expect_held(true);
      // A re-send is due again one interval after the one the refused write followed.
      if (!row.refusal.empty()) clock_.advance(wallet::kRebroadcastInterval);
    }
    const Transfer before_close = *stored(t.id);
    pass_over(wallet);
    pass_over(wallet);
    EXPECT_EQ(stored(t.id)->state, "confirmed");
    expect_held(false);
    if (row.sent == Sent::stage) {
      // The close and two more passes after it: the payout's row as it was, and no line about it.
      pass_over(wallet);
      const Transfer after = *stored(t.id);
      EXPECT_EQ(after.last_status, before_close.last_status);
      EXPECT_EQ(after.last_error, before_close.last_error);
      EXPECT_EQ(after.updated_at, before_close.updated_at);
      EXPECT_FALSE(logged("[WARN] merchant transfer " + t.id));
      continue;
    }
    EXPECT_EQ(said(), not_paid);
    EXPECT_EQ(lines_saying(t.id, not_paid), 1);
    if (row.sent == Sent::split_child) {
      EXPECT_EQ(stored(t.id)->last_status, "split-payment-confirmed");
      EXPECT_EQ(stored(t.id)->last_error,
                "split payment incomplete: paid 4500 TVL of 7500 TVL (child 2/3, child 3/3); child 1/3 (txid " + txid +
                    ") was confirmed, but its block left the chain and it was refused: it is not paid now");
    } else {
      EXPECT_EQ(stored(t.id)->last_status, row.location);
    }

    mined(wallet, txid, 2);
    ASSERT_TRUE(repair(wallet));
    const std::string paid = verdict_sentence(PayoutVerdict::mined_again, txid);
    EXPECT_EQ(said(), paid);
    EXPECT_EQ(lines_saying(t.id, paid), 1);
    if (row.sent == Sent::transfer) {
      EXPECT_EQ(stored(t.id)->last_status, "chain_muroknative");
    }
    EXPECT_EQ(entry_of(wallet, txid).state, "confirmed");
    EXPECT_TRUE(event_types(t.id).empty());
  }
}

// A refresh through the API of a confirmed payout said not to be paid now, whose transaction a
// block holds again, moves its row: still "confirmed", with the node's location and (empty) reason,
// and no event.
TEST_F(JournalRepair, AConfirmedPayoutSaidNotPaidIsMovedByARefreshThatFindsItInABlock) {
  const auto [wallet, txid] = sent_from_new_wallet();
  const Transfer t = put_on(wallet, {.state = "confirmed", .txid = txid, .last_status = "chain_muroknative"});
  mined(wallet, txid, 1);
  ASSERT_TRUE(repair(wallet));
  block_left(wallet);
  answer_next("gettxstatus", {tx_status_result("rejected", kOnChain)});
  pass_over(wallet);
  const Transfer told = *stored(t.id);
  ASSERT_EQ(told.last_error, verdict_sentence(PayoutVerdict::refused_after_left, txid));

  answer_next("gettxstatus", {tx_status_result("chain_muroknative")});
  clock_.advance(1s);
  const testing::Answer refreshed = call("POST", "/api/v1/transfers/" + t.id + "/refresh", {shop_.auth()});
  ASSERT_EQ(refreshed.status, 200u) << refreshed.body;
  const Transfer after = *stored(t.id);
  EXPECT_EQ(after.state, "confirmed");
  EXPECT_EQ(after.last_status, "chain_muroknative");
  EXPECT_EQ(after.last_error, "");
  EXPECT_GT(after.updated_at, told.updated_at);
  EXPECT_TRUE(event_types(t.id).empty());
}

// A failed split child mined after all is paid in every answer about its payout: the parent's last
// error names the chunk paid, with its txid, in its row, its GET, the list and its refresh (which
// carries its children); the parent stays "failed", with no event. Once that block leaves the chain
// the chunk is named as one that may be mined again, and no longer counted paid.
TEST_F(JournalRepair, ASplitChildMinedAfterAllIsPaidInItsParentsAnswers) {
  const auto [wallet, txid] = sent_from_new_wallet();
  const Transfer parent = put_on(wallet, {.state = "failed", .amount = 7'500 * kTVL});
  const std::string group = record_transfer_split_plan(service_->store(), shop_.merchant.id, parent.id, 7'500 * kTVL,
                                                       split_payment_chunks(7'500 * kTVL))
                                .value();
  ASSERT_TRUE(update_split_child_by_sequence(service_->store(), group, 1, std::string(64, 'c'), "confirmed", 1000, ""));
  ASSERT_TRUE(update_split_child_by_sequence(service_->store(), group, 2, txid, "failed", 1000, "dropped after 2h"));
  ASSERT_TRUE(update_transfer_workflow(service_->store(), parent.id, "failed", "split-child-failed",
                                       "split payment incomplete: paid 3000 TVL of 7500 TVL (child 1/3); child 2/3 "
                                       "failed: dropped after 2h; child 3/3 was never sent",
                                       ""));

  mined(wallet, txid, 1);
  ASSERT_TRUE(repair(wallet));
  const std::string paid =
      "split payment incomplete: paid 6000 TVL of 7500 TVL (child 1/3, child 2/3); child 2/3 (txid " + txid +
      ") was mined after it failed: it is paid; do not pay it again; child 3/3 was never sent";
  EXPECT_EQ(stored(parent.id)->state, "failed");
  EXPECT_EQ(stored(parent.id)->last_error, paid);
  EXPECT_EQ(text_at(testing::object_of(call("GET", "/api/v1/transfers/" + parent.id, {shop_.auth()})), "last_error"),
            paid);
  const auto listed = common::json::parse(call("GET", "/api/v1/transfers", {shop_.auth()}).body);
  ASSERT_TRUE(listed && listed->is_array());
  bool parent_listed = false;
  for (const auto& item : listed->as_array()) {
    if (text_at(item.as_object(), "id") != parent.id) continue;
    parent_listed = true;
    EXPECT_EQ(text_at(item.as_object(), "last_error"), paid);
  }
  EXPECT_TRUE(parent_listed);
  const testing::Answer refreshed = call("POST", "/api/v1/transfers/" + parent.id + "/refresh", {shop_.auth()});
  ASSERT_EQ(refreshed.status, 200u) << refreshed.body;
  const auto answer = testing::object_of(refreshed);
  EXPECT_EQ(text_at(answer.at("transfer").as_object(), "last_error"), paid);
  ASSERT_TRUE(answer.at("tx_status").is_object() && answer.at("tx_status").as_object().contains("split_children"))
      << refreshed.body;
  const auto& children = answer.at("tx_status").at("split_children").as_array();
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(text_at(children[1].as_object(), "last_error"), verdict_sentence(PayoutVerdict::paid_after_failure, txid));
  EXPECT_TRUE(event_types(parent.id).empty());

  block_left(wallet);
  answer_next("gettxstatus", {tx_status_result("not_found")});
  pass_over(wallet);
  EXPECT_EQ(stored(parent.id)->last_error,
            "split payment incomplete: paid 3000 TVL of 7500 TVL (child 1/3); child 2/3 (txid " + txid +
                ") was mined after it failed, but its block left the chain: it may be mined again; do not pay it "
                "again yet; child 3/3 was never sent");
  EXPECT_EQ(stored(parent.id)->state, "failed");
  EXPECT_TRUE(event_types(parent.id).empty());
}

// A refresh through the API of a failed payout whose row says what the runtime pass said of it
// writes nothing while the node's answer leaves it "failed", and answers 200 with the row as it was
// and the node's status; an answer in the pool or a block is refused as ever, writing nothing. The
// next pass's tells go on as before.
TEST_F(JournalRepair, ARefreshKeepsWhatThePassSaid) {
  const auto [wallet, txid] = sent_from_new_wallet();
  const Transfer t =
      put_on(wallet, {.state = "failed", .txid = txid, .last_status = "expired_dropped", .last_error = "dropped"});
  mined(wallet, txid, 1);
  ASSERT_TRUE(repair(wallet));
  block_left(wallet);
  answer_next("gettxstatus", {tx_status_result("not_found")});
  pass_over(wallet);
  const Transfer said = *stored(t.id);
  const std::string may_be_mined = verdict_sentence(PayoutVerdict::may_be_mined_again, txid);
  ASSERT_EQ(said.last_error, may_be_mined);

  const struct {
    std::string location;
    std::string reason;
    unsigned status;
    const char* error;  // of a refused refresh
  } answers[] = {
      {"not_found", "", 200, ""},
      {"rejected", std::string(kInPool), 200, ""},
      {"mempool_v21", "", 400, "illegal transfer transition failed -> pending"},
      {"chain_muroknative", "", 400, "illegal transfer transition failed -> confirmed"},
  };
  for (const auto& node : answers) {
    SCOPED_TRACE(node.location);
    answer_next("gettxstatus", {tx_status_result(node.location, node.reason)});
    clock_.advance(1s);
    const testing::Answer refreshed = call("POST", "/api/v1/transfers/" + t.id + "/refresh", {shop_.auth()});
    ASSERT_EQ(refreshed.status, node.status) << refreshed.body;
    const auto answer = testing::object_of(refreshed);
    if (node.status == 200) {
      EXPECT_EQ(text_at(answer.at("transfer").as_object(), "last_error"), may_be_mined);
      EXPECT_EQ(text_at(answer.at("tx_status").as_object(), "location"), node.location);
    } else {
      EXPECT_EQ(text_at(answer, "error"), node.error);
    }
    const Transfer after = *stored(t.id);
    EXPECT_EQ(after.state, "failed");
    EXPECT_EQ(after.last_status, said.last_status);
    EXPECT_EQ(after.last_error, said.last_error);
    EXPECT_EQ(after.updated_at, said.updated_at);
  }
  EXPECT_EQ(entry_of(wallet, txid).state, "pending");
  EXPECT_EQ(fixture_of(wallet).frozen_gidxs().size(), 1u);

  answer_next("gettxstatus", {tx_status_result("mempool_v21")});
  pass_over(wallet);
  EXPECT_EQ(stored(t.id)->last_status, "mempool_v21");
  EXPECT_EQ(stored(t.id)->last_error, may_be_mined);
  EXPECT_EQ(lines_saying(t.id, may_be_mined), 1);
  clock_.advance(wallet::kRefusedSendGiveUp);
  answer_next("gettxstatus", {tx_status_result("not_found")});
  pass_over(wallet);
  EXPECT_EQ(stored(t.id)->last_error, verdict_sentence(PayoutVerdict::paid_no_more, txid));
  EXPECT_EQ(entry_of(wallet, txid).state, "rejected");
}

// A refresh through the API of a confirmed payout whose block left the chain, the node answering
// that no block holds it, leaves the wallet's reopened entry to the wallet's rule: its input stays
// held, not spent, and the next pass follows the send (sends it again when the node lacks it).
TEST_F(JournalRepair, AConfirmedPayoutRefreshedAfterItsBlockLeftKeepsItsEntryOpen) {
  const struct {
    std::string location;
    std::string reason;
  } answers[] = {{"not_found", ""}, {"rejected", std::string(kInPool)}};
  for (const auto& node : answers) {
    SCOPED_TRACE(node.location);
    const auto [wallet, txid] = sent_from_new_wallet();
    const Transfer t = put_on(wallet, {.state = "confirmed", .txid = txid, .last_status = "chain_muroknative"});
    mined(wallet, txid, 1);
    ASSERT_TRUE(repair(wallet));
    block_left(wallet);
    ASSERT_EQ(entry_of(wallet, txid).state, "pending");

    answer_next("gettxstatus", {tx_status_result(node.location, node.reason)});
    const testing::Answer refreshed = call("POST", "/api/v1/transfers/" + t.id + "/refresh", {shop_.auth()});
    ASSERT_EQ(refreshed.status, 200u) << refreshed.body;
    EXPECT_EQ(stored(t.id)->state, "confirmed");
    EXPECT_EQ(entry_of(wallet, txid).state, "pending");
    EXPECT_EQ(fixture_of(wallet).frozen_gidxs().size(), 1u);

    const int sent_before = sends();
    answer_next("gettxstatus", {tx_status_result("not_found")});
    node_.answer_results(std::string(kSendRaw), {R"({"accepted":true,"state":"accepted"})"});
    node_.answer_results_once_called(std::string(kSendRaw), "gettxstatus", {tx_status_result("mempool_v21")});
    ASSERT_TRUE(repair(wallet));
    EXPECT_EQ(sends() - sent_before, 1);
    EXPECT_EQ(entry_of(wallet, txid).state, "pending");
    EXPECT_EQ(fixture_of(wallet).frozen_gidxs().size(), 1u);
  }
}

// The kinds of payout whose block left the chain that the pass tells of before their entry is let
// go, each as it stands once its block left: its row, and the sentence it is to say then.
enum class LeftPayout { said_paid, said_may_be_mined, confirmed };

struct LeftPayoutCase {
  const char* name;
  LeftPayout payout;
};
constexpr LeftPayoutCase kLeftPayouts[] = {
    {"a failed payout said to be paid", LeftPayout::said_paid},
    {"a failed payout a pass said may be mined again", LeftPayout::said_may_be_mined},
    {"a confirmed payout", LeftPayout::confirmed},
};

class JournalRepairOfLeftPayouts : public JournalRepair {
 protected:
  // A payout of a new wallet, sent, mined and settled by a pass, whose block then left the chain
  // (`payout` says what its row says then); the wallet, the txid and the transfer.
  struct Left {
    WalletRecord wallet;
    std::string txid;
    Transfer transfer;
  };
  Left left_payout(LeftPayout payout) {
    const auto [wallet, txid] = sent_from_new_wallet();
    const Transfer t =
        payout == LeftPayout::confirmed
            ? put_on(wallet, {.state = "confirmed", .txid = txid, .last_status = "chain_muroknative"})
            : put_on(wallet,
                     {.state = "failed", .txid = txid, .last_status = "expired_dropped", .last_error = "dropped"});
    mined(wallet, txid, 1);
    EXPECT_TRUE(repair(wallet));
    block_left(wallet);
    if (payout == LeftPayout::said_may_be_mined) {
      answer_next("gettxstatus", {tx_status_result("not_found")});
      pass_over(wallet);
      EXPECT_EQ(stored(t.id)->last_error, verdict_sentence(PayoutVerdict::may_be_mined_again, txid));
    }
    EXPECT_EQ(entry_of(wallet, txid).state, "pending");
    return {wallet, txid, t};
  }
  // A failed payout whose row says its own failure, sent from a new wallet and mined at height 1
  // with no pass since.
  Left failed_and_mined() {
    const auto [wallet, txid] = sent_from_new_wallet();
    const Transfer t =
        put_on(wallet, {.state = "failed", .txid = txid, .last_status = "expired_dropped", .last_error = "dropped"});
    mined(wallet, txid, 1);
    return {wallet, txid, t};
  }
  // What the row says once the payout is not paid now.
  static std::string not_paid(LeftPayout payout, const std::string& txid) {
    return verdict_sentence(
        payout == LeftPayout::confirmed ? PayoutVerdict::refused_after_left : PayoutVerdict::paid_no_more, txid);
  }
  // The [WARN] lines about the transfer `id` saying `words` of an entry another process closed.
  std::int64_t lines_told_after_close(const std::string& id, const std::string& words, std::string_view location) {
    return lines_saying(
        id, words + " (its journal entry was closed outside merchantd; the node: " + std::string(location) + ")");
  }
  void expect_not_paid(const Left& left, LeftPayout payout, std::string_view location) {
    const Transfer row = *stored(left.transfer.id);
    EXPECT_EQ(row.state, payout == LeftPayout::confirmed ? "confirmed" : "failed");
    EXPECT_EQ(row.last_status, location);
    EXPECT_EQ(row.last_error, not_paid(payout, left.txid));
    EXPECT_EQ(entry_of(left.wallet, left.txid).state, "rejected");
    EXPECT_TRUE(fixture_of(left.wallet).frozen_gidxs().empty());
  }
  // The output row of the one input the send `txid` of `wallet` tracks.
  wallet::OwnedOutput input_of(const WalletRecord& wallet, const std::string& txid) {
    auto opened = store_of(wallet);
    const std::vector<std::uint64_t> rows = opened.store->list_tracked_rows(*rpcclient::parse_hex32(txid)).value();
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? wallet::OwnedOutput{} : opened.store->get_by_gidx(rows[0]).value().value();
  }
  // What the node's chain does when a block holding a spend of the input of the payout `left` by
  // the transaction `spender` (hex; empty: not said) at `height` (0: not said) joins it: the
  // wallet's next sync records that spend from the key image.
  void input_spent_on_chain(const Left& left, std::uint64_t height, std::string spender) {
    node_.spend_key_image(common::to_hex(input_of(left.wallet, left.txid).key_image), {height, std::move(spender)});
  }
  // ... and when that block leaves the chain: the next sync takes the spend back.
  void input_spend_left_chain(const Left& left) {
    node_.unspend_key_image(common::to_hex(input_of(left.wallet, left.txid).key_image));
  }
  // A trigger that fails every write of the wallet's journal entries, as another process holding the
  // wallet's write lock past the busy wait, or a full disk, would; the reads still work.
  // allow_journal_writes() takes it away.
  void refuse_journal_writes(const WalletRecord& wallet) {
    SQLite::Database(fixture_of(wallet).open().database_path.string(), SQLite::OPEN_READWRITE)
        .exec(
            "CREATE TRIGGER refuse_journal_write BEFORE UPDATE ON sent_transactions BEGIN SELECT "
            "RAISE(ABORT, 'database is locked'); END");
  }
  void allow_journal_writes(const WalletRecord& wallet) {
    SQLite::Database(fixture_of(wallet).open().database_path.string(), SQLite::OPEN_READWRITE)
        .exec("DROP TRIGGER refuse_journal_write");
  }
  // A runtime pass over the wallet whose repair is to fail: the wallet's sync, then the repair's
  // outcome.
  common::Status pass_over_failing(const WalletRecord& wallet) {
    auto words = read_last_words(*service_, wallet);
    if (!words) return std::unexpected(std::move(words.error()));
    EXPECT_TRUE(sync_wallet_record(*service_, &wallet, /*refresh_sent=*/true).result);
    return repair_wallet_journal(*service_, wallet, *words);
  }
};

// A balance read (GET /api/v1/wallets/{id}) refreshes the journal as the service's sync does: an
// ordinary pending send the node reports in a block is settled "confirmed" and counts no more as
// pending; an entry the sync reopened as its block left the chain is left to the runtime pass, even
// once the node refuses it for good, so the pass says the payout is not paid now before its entry
// and input are let go. A sync the node fails is noted on the answer, and the refresh still runs.
// No event.
TEST_F(JournalRepairOfLeftPayouts, OneRefreshRuleLeavesAReopenedEntryToThePassOnABalanceRead) {
  for (const bool sync_fails : {false, true}) {
    // A balance read of `wallet`, the node failing the sync when `sync_fails` (noted on the answer).
    const auto balance_read = [&](const WalletRecord& wallet) {
      if (sync_fails) {
        node_.answer_bodies("getmuroknativeoutcount", {ScriptedNode::refusal("node is catching up")});
      }
      testing::Answer read = call("GET", "/api/v1/wallets/" + wallet.id, {shop_.auth()});
      node_.answer_results("getmuroknativeoutcount", {R"({"out_count":0,"tip_height":0,"best_blockhash":""})"});
      if (read.status == 200) {
        EXPECT_EQ(testing::object_of(read).contains("_status_error"), sync_fails) << read.body;
      }
      return read;
    };
    for (const LeftPayoutCase& one : kLeftPayouts) {
      SCOPED_TRACE(std::string(one.name) + (sync_fails ? ", the node failing the sync" : ""));
      const Left left = left_payout(one.payout);
      answer_next("gettxstatus", {tx_status_result("rejected", kOnChain)});
      const std::vector<std::string> events = event_types(left.wallet.id);
      const testing::Answer read = balance_read(left.wallet);
      ASSERT_EQ(read.status, 200u) << read.body;
      const auto answer = testing::object_of(read);
      auto status =
          wallet::ring_wallet_status(fixture_of(left.wallet).ref().dir, service_->wallet_options(), service_->env());
      ASSERT_TRUE(status) << status.error().message();
      EXPECT_EQ(answer.at("balance").to_number<std::uint64_t>(), status_amount(*status, "balance"));
      EXPECT_EQ(entry_of(left.wallet, left.txid).state, "pending");
      EXPECT_EQ(fixture_of(left.wallet).frozen_gidxs().size(), 1u);
      EXPECT_EQ(event_types(left.wallet.id), events);

      pass_over(left.wallet);
      expect_not_paid(left, one.payout, "rejected");
      EXPECT_EQ(lines_saying(left.transfer.id, not_paid(one.payout, left.txid)), 1);
      EXPECT_TRUE(event_types(left.transfer.id).empty());
    }
    {
      SCOPED_TRACE(std::string("an ordinary pending send a block holds") +
                   (sync_fails ? ", the node failing the sync" : ""));
      answer_next("gettxstatus", {tx_status_result("mempool_v21")});
      const auto [wallet, txid] = sent_from_new_wallet();
      ASSERT_EQ(entry_of(wallet, txid).state, "pending");
      ASSERT_EQ(entry_of(wallet, txid).reopened_at, 0);
      ASSERT_EQ(status_count_of(wallet, "pending_outgoing"), 1);
      answer_next("gettxstatus", {tx_status_result("chain_muroknative")});
      const testing::Answer read = balance_read(wallet);
      ASSERT_EQ(read.status, 200u) << read.body;
      EXPECT_EQ(entry_of(wallet, txid).state, "confirmed");
      EXPECT_EQ(entry_of(wallet, txid).last_status, "chain_muroknative");
      EXPECT_EQ(testing::object_of(read).at("pending_outgoing").to_number<std::int64_t>(), 0);
    }
  }
}

// A reopened entry that another process closed by the wallet's own rule (a ringwallet-sync run by
// hand on the shop's folder, the node refusing it for good) is told on its payout's row by the next
// pass once the node holds it in no block and not in its pool: one line, with the node's location;
// a second pass writes and logs nothing, nor asks the node.
TEST_F(JournalRepairOfLeftPayouts, TheRowIsToldOfAnEntryAnotherProcessClosed) {
  for (const LeftPayoutCase& one : kLeftPayouts) {
    SCOPED_TRACE(one.name);
    const Left left = left_payout(one.payout);
    answer_next("gettxstatus", {tx_status_result("rejected", kOnChain)});
    refreshed_by_hand(left.wallet);
    ASSERT_EQ(entry_of(left.wallet, left.txid).state, "rejected");
    ASSERT_TRUE(fixture_of(left.wallet).frozen_gidxs().empty());

    pass_over(left.wallet);
    expect_not_paid(left, one.payout, "rejected");
    EXPECT_EQ(lines_told_after_close(left.transfer.id, not_paid(one.payout, left.txid), "rejected"), 1);
    const Transfer told = *stored(left.transfer.id);
    const std::size_t lines = log_lines_.size();
    const int asked = node_.calls("gettxstatus");
    clock_.advance(1s);
    pass_over(left.wallet);
    EXPECT_EQ(stored(left.transfer.id)->updated_at, told.updated_at);
    EXPECT_EQ(log_lines_.size(), lines);
    EXPECT_EQ(node_.calls("gettxstatus"), asked);
    EXPECT_TRUE(event_types(left.transfer.id).empty());
  }
}

// A look at the reopened entries another process closed that cannot read the merchant's records
// returns its error from the repair, which writes nothing then; the next repair, the store healthy,
// tells the row (one line). The wallet holds that entry alone, so no other work reads the records.
TEST_F(JournalRepairOfLeftPayouts, AnErrorOfTheLookAtEntriesClosedElsewhereIsReturned) {
  const Left left = left_payout(LeftPayout::said_paid);
  answer_next("gettxstatus", {tx_status_result("rejected", kOnChain)});
  refreshed_by_hand(left.wallet);
  ASSERT_EQ(entry_of(left.wallet, left.txid).state, "rejected");
  ASSERT_EQ(store_of(left.wallet).store->list_sent_transactions(0)->size(), 1u);
  const Transfer before = *stored(left.transfer.id);
  const std::size_t lines = log_lines_.size();

  // The split children's records cannot be read during the repair.
  raw().exec("ALTER TABLE transfer_split_children RENAME TO transfer_split_children_away");
  const common::Status failed = repair_wallet_journal(*service_, left.wallet, {});
  raw().exec("ALTER TABLE transfer_split_children_away RENAME TO transfer_split_children");
  ASSERT_FALSE(failed) << "the look's error was not returned";
  EXPECT_THAT(failed.error().message(), ::testing::HasSubstr("no such table: transfer_split_children"));
  const Transfer after = *stored(left.transfer.id);
  EXPECT_EQ(after.last_status, before.last_status);
  EXPECT_EQ(after.last_error, before.last_error);
  EXPECT_EQ(after.updated_at, before.updated_at);
  EXPECT_EQ(log_lines_.size(), lines);

  clock_.advance(1s);
  ASSERT_TRUE(repair_wallet_journal(*service_, left.wallet, {}));
  expect_not_paid(left, LeftPayout::said_paid, "rejected");
  EXPECT_EQ(lines_told_after_close(left.transfer.id, not_paid(LeftPayout::said_paid, left.txid), "rejected"), 1);
  EXPECT_EQ(log_lines_.size(), lines + 1);
}

// What the pass does not tell yet, or at all, of a reopened entry another process closed: one the
// node may still mine (in its pool, or not found within two hours of its block's leaving, one pass
// interval short of them included; a failed payout's row says it may be mined again, a confirmed
// one's waits) is told once two hours have passed and the node holds it nowhere; one found mined in
// the same pass is said to be paid; a stage's, one without a reopen time, a failed payout whose row
// says its own failure (its entry settled, reopened and closed like the others), and a confirmed
// payout a block holds again two hours after its block left, before the wallet's sync records that
// block, are left alone, pass after pass.
TEST_F(JournalRepairOfLeftPayouts, TheRowIsToldOnlyOfWhatTheNodeHoldsNowhere) {
  for (const LeftPayoutCase& one : kLeftPayouts) {
    SCOPED_TRACE(std::string(one.name) + ", held by the pool, then not found");
    const Left left = left_payout(one.payout);
    answer_next("gettxstatus", {tx_status_result("rejected", kOnChain)});
    refreshed_by_hand(left.wallet);
    const std::string waiting = one.payout == LeftPayout::confirmed
                                    ? std::string()
                                    : verdict_sentence(PayoutVerdict::may_be_mined_again, left.txid);
    for (const char* location : {"mempool_v21", "not_found"}) {
      answer_next("gettxstatus", {tx_status_result(location)});
      pass_over(left.wallet);
      EXPECT_EQ(stored(left.transfer.id)->last_error, waiting) << location;
    }
    // One pass interval short of two hours after its block left, still not found: it may still be
    // mined (a confirmed payout's row as it was).
    const Transfer waited = *stored(left.transfer.id);
    const common::Duration interval = service_->config().background_sync_interval;
    clock_.advance(wallet::kRefusedSendGiveUp - interval);
    pass_over(left.wallet);
    const Transfer short_of_two_hours = *stored(left.transfer.id);
    EXPECT_EQ(short_of_two_hours.last_error, waiting);
    if (one.payout == LeftPayout::confirmed) {
      EXPECT_EQ(short_of_two_hours.updated_at, waited.updated_at);
    }
    EXPECT_EQ(lines_told_after_close(left.transfer.id, not_paid(one.payout, left.txid), "not_found"), 0);
    clock_.advance(interval);
    pass_over(left.wallet);
    expect_not_paid(left, one.payout, "not_found");
    EXPECT_EQ(lines_told_after_close(left.transfer.id, not_paid(one.payout, left.txid), "not_found"), 1);
  }
  {
    // A block holds it again, and leaves again between the wallet's sync and the node's answer.
    SCOPED_TRACE("found mined in the same pass");
    const Left left = left_payout(LeftPayout::said_paid);
    answer_next("gettxstatus", {tx_status_result("rejected", kOnChain)});
    refreshed_by_hand(left.wallet);
    mined(left.wallet, left.txid, 2);
    answer_next("gettxstatus", {tx_status_result("not_found")});
    ASSERT_TRUE(repair(left.wallet));
    const std::string paid = verdict_sentence(PayoutVerdict::paid_after_failure, left.txid);
    EXPECT_EQ(stored(left.transfer.id)->last_error, paid);
    EXPECT_EQ(lines_saying(left.transfer.id, paid), 1);
    EXPECT_EQ(lines_told_after_close(left.transfer.id, not_paid(LeftPayout::said_paid, left.txid), "not_found"), 0);
    EXPECT_EQ(entry_of(left.wallet, left.txid).state, "confirmed");
  }
  const struct {
    const char* name;
    std::function<Left()> left;  // the send whose block left the chain, and the transfer to watch
    common::Duration wait = 1s;  // from its entry's close by hand to the passes
    // The node's answers to the two passes: not found, then refused for good.
    std::string answers[2] = {tx_status_result("not_found"), tx_status_result("rejected", kOnChain)};
  } alone[] = {
      {"a stage of a confirmed transfer",
       [&] {
         const auto [wallet, txid] = sent_from_new_wallet();
         const Transfer t =
             put_on(wallet, {.state = "confirmed", .txid = std::string(64, 'f'), .last_status = "chain_muroknative"});
         with_stage(t, txid, std::string(64, 'e'));
         mined(wallet, txid, 1);
         EXPECT_TRUE(repair(wallet));
         block_left(wallet);
         return Left{wallet, txid, t};
       }},
      {"an entry without a reopen time",
       [&] {
         const Left left = left_payout(LeftPayout::said_paid);
         SQLite::Database(fixture_of(left.wallet).open().database_path.string(), SQLite::OPEN_READWRITE)
             .exec("UPDATE sent_transactions SET reopened_at = 0");
         return left;
       }},
      {"a failed payout whose row says its own failure",
       [&] {
         // Its entry settled by the wallet's own rule before its block left, with no pass between:
         // the sync reopens it as it reopens any confirmed entry.
         const Left left = failed_and_mined();
         EXPECT_TRUE(wallet::settle_mined_send(*store_of(left.wallet).store, entry_of(left.wallet, left.txid), 1));
         block_left(left.wallet);
         EXPECT_NE(entry_of(left.wallet, left.txid).reopened_at, 0);
         return left;
       }},
      {"a confirmed payout a block holds again two hours after its block left, before the sync records it",
       [&] { return left_payout(LeftPayout::confirmed); },
       wallet::kRefusedSendGiveUp,
       {tx_status_result("chain_muroknative"), tx_status_result("chain_muroknative")}},
  };
  for (const auto& one : alone) {
    SCOPED_TRACE(one.name);
    const Left left = one.left();
    answer_next("gettxstatus", {tx_status_result("rejected", kOnChain)});
    refreshed_by_hand(left.wallet);
    ASSERT_EQ(entry_of(left.wallet, left.txid).state, "rejected");
    const Transfer before = *stored(left.transfer.id);
    const std::size_t lines = log_lines_.size();
    clock_.advance(one.wait);
    for (const std::string& answer : one.answers) {
      SCOPED_TRACE(answer);
      answer_next("gettxstatus", {answer});
      pass_over(left.wallet);
      const Transfer after = *stored(left.transfer.id);
      EXPECT_EQ(after.last_status, before.last_status);
      EXPECT_EQ(after.last_error, before.last_error);
      EXPECT_EQ(after.updated_at, before.updated_at);
      EXPECT_EQ(log_lines_.size(), lines);
    }
  }
}

// Nothing of what a pass told decides what a later pass tells: each judges every reopened entry
// another process closed by what the records naming it say now. The rows the pass is to tell, each
// closed by hand, reach the same end: the node refuses them for good, and the next pass says each
// payout is not paid now (one new line each, the entry's reopen time as it was); a second pass
// writes and logs nothing, nor asks the node. Among them a failed payout said to be paid and told,
// mined again while the settle of its entry failed, then taken back: its entry stays "rejected" with
// the same reopen time, and its row said to be paid again; a confirmed payout told, found in a block
// again by a refresh whose write of its entry failed, then taken back; a failed payout whose row
// said its own failure (nothing to tell), mined again while the settle failed, then taken back.
TEST_F(JournalRepairOfLeftPayouts, AClosedEntryIsJudgedByWhatTheRowSaysNow) {
  // A payout the row is to tell of, and what it is.
  struct Told {
    Left left;
    LeftPayout payout;
  };
  const auto closed_by_hand = [&](const WalletRecord& wallet) {
    answer_next("gettxstatus", {tx_status_result("rejected", kOnChain)});
    refreshed_by_hand(wallet);
  };
  // The pass that tells a payout closed by hand; its row then says so.
  const auto told_once = [&](const Told& one) {
    closed_by_hand(one.left.wallet);
    answer_next("gettxstatus", {tx_status_result("rejected", kOnChain)});
    pass_over(one.left.wallet);
    ASSERT_EQ(stored(one.left.transfer.id)->last_error, not_paid(one.payout, one.left.txid));
  };
  // A block holds the send again: the wallet's sync records its spend and the pass says the payout
  // is paid (`paid`), but the wallet refuses the write that settles its entry. That block leaves
  // before the next pass.
  const auto mined_again_unsettled = [&](const Left& left, PayoutVerdict paid) {
    input_spent_on_chain(left, 2, left.txid);
    refuse_journal_writes(left.wallet);
    EXPECT_FALSE(pass_over_failing(left.wallet)) << "the settle's write succeeded";
    allow_journal_writes(left.wallet);
    EXPECT_EQ(stored(left.transfer.id)->last_error, verdict_sentence(paid, left.txid));
    EXPECT_EQ(entry_of(left.wallet, left.txid).state, "rejected");
    input_spend_left_chain(left);
  };
  const struct {
    const char* name;
    std::function<std::vector<Told>()> made;  // the payouts, their entries closed by hand
  } rows[] = {
      {"a failed payout said to be paid, told, mined again while its settle failed, taken back",
       [&] {
         const Told one{left_payout(LeftPayout::said_paid), LeftPayout::said_paid};
         told_once(one);
         mined_again_unsettled(one.left, PayoutVerdict::paid_after_failure);
         return std::vector<Told>{one};
       }},
      {"a confirmed payout, told, found in a block by a refresh whose write of its entry failed, taken back",
       [&] {
         const Told one{left_payout(LeftPayout::confirmed), LeftPayout::confirmed};
         told_once(one);
         refuse_journal_writes(one.left.wallet);
         answer_next("gettxstatus", {tx_status_result("chain_muroknative")});
         clock_.advance(1s);
         const testing::Answer refreshed =
             call("POST", "/api/v1/transfers/" + one.left.transfer.id + "/refresh", {shop_.auth()});
         allow_journal_writes(one.left.wallet);
         EXPECT_EQ(refreshed.status, 200u) << refreshed.body;
         EXPECT_EQ(stored(one.left.transfer.id)->last_error, "");
         EXPECT_EQ(entry_of(one.left.wallet, one.left.txid).state, "rejected");
         return std::vector<Told>{one};
       }},
      {"two payouts of one wallet taken back by one switch",
       [&] {
         const WalletRecord wallet = add_wallet({10 * kTVL, 10 * kTVL, 10 * kTVL});
         node_.answer_results(std::string(kSendRaw), {R"({"accepted":true,"state":"accepted"})"});
         const std::string paid_txid = send_from(wallet, new_id("key"));
         const std::string confirmed_txid = send_from(wallet, new_id("key"));
         const Transfer paid = put_on(
             wallet, {.state = "failed", .txid = paid_txid, .last_status = "expired_dropped", .last_error = "dropped"});
         const Transfer confirmed =
             put_on(wallet, {.state = "confirmed", .txid = confirmed_txid, .last_status = "chain_muroknative"});
         mined(wallet, paid_txid, 1);
         mined(wallet, confirmed_txid, 1);
         EXPECT_TRUE(repair(wallet));
         ChainWithoutTheSpends chain;
         EXPECT_EQ(wallet::take_back_spends_off_chain(chain, *store_of(wallet).store, 0).value(), 2);
         EXPECT_EQ(entry_of(wallet, paid_txid).reopened_at, entry_of(wallet, confirmed_txid).reopened_at);
         closed_by_hand(wallet);
         return std::vector<Told>{{{wallet, paid_txid, paid}, LeftPayout::said_paid},
                                  {{wallet, confirmed_txid, confirmed}, LeftPayout::confirmed}};
       }},
      {"a failed payout whose row says its own failure, mined again while its settle failed, taken back",
       [&] {
         // Its entry settled by the wallet's own rule before its block left, with no pass between.
         const Left left = failed_and_mined();
         EXPECT_TRUE(wallet::settle_mined_send(*store_of(left.wallet).store, entry_of(left.wallet, left.txid), 1));
         block_left(left.wallet);
         EXPECT_NE(entry_of(left.wallet, left.txid).reopened_at, 0);
         closed_by_hand(left.wallet);
         const std::size_t lines = log_lines_.size();
         pass_over(left.wallet);
         EXPECT_EQ(stored(left.transfer.id)->last_error, "dropped");
         EXPECT_EQ(log_lines_.size(), lines);
         mined_again_unsettled(left, PayoutVerdict::paid_after_failure);
         return std::vector<Told>{{left, LeftPayout::said_paid}};
       }},
      {"a failed payout said to be paid whose row's write the store refused in the pass that would tell",
       [&] {
         const Told one{left_payout(LeftPayout::said_paid), LeftPayout::said_paid};
         closed_by_hand(one.left.wallet);
         answer_next("gettxstatus", {tx_status_result("rejected", kOnChain)});
         refuse_transfer_updates();
         pass_over(one.left.wallet);
         allow_transfer_updates();
         EXPECT_EQ(stored(one.left.transfer.id)->last_error,
                   verdict_sentence(PayoutVerdict::paid_after_failure, one.left.txid));
         return std::vector<Told>{one};
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The node takes each payout into its pool as it is sent.
    answer_next("gettxstatus", {tx_status_result("mempool_v21")});
    const std::vector<Told> payouts = row.made();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::int64_t> lines_before, reopened_at;
    for (const Told& one : payouts) {
      lines_before.push_back(
          lines_told_after_close(one.left.transfer.id, not_paid(one.payout, one.left.txid), "rejected"));
      reopened_at.push_back(entry_of(one.left.wallet, one.left.txid).reopened_at);
    }
    const WalletRecord& wallet = payouts.front().left.wallet;

    answer_next("gettxstatus", {tx_status_result("rejected", kOnChain)});
    pass_over(wallet);
    for (std::size_t i = 0; i < payouts.size(); ++i) {
      const Told& one = payouts[i];
      SCOPED_TRACE(one.left.txid);
      expect_not_paid(one.left, one.payout, "rejected");
      EXPECT_EQ(lines_told_after_close(one.left.transfer.id, not_paid(one.payout, one.left.txid), "rejected"),
                lines_before[i] + 1);
      EXPECT_EQ(entry_of(one.left.wallet, one.left.txid).reopened_at, reopened_at[i]);
    }
    std::vector<Transfer> told;
    for (const Told& one : payouts) told.push_back(*stored(one.left.transfer.id));
    const std::size_t lines = log_lines_.size();
    const int asked = node_.calls("gettxstatus");
    clock_.advance(1s);
    pass_over(wallet);
    for (const Transfer& row : told) EXPECT_EQ(stored(row.id)->updated_at, row.updated_at);
    EXPECT_EQ(log_lines_.size(), lines);
    EXPECT_EQ(node_.calls("gettxstatus"), asked);
  }
}

// A payout whose block left the chain and whose input another transaction then spent on chain can
// never be mined while that block stands: once the wallet's sync records that spend (a height and a
// spender other than the payout) and the node holds the payout nowhere, the next pass says it is not
// paid now, the row keeping the node's answer, its one line ending with the spend; on the open path
// its entry is closed. A failed payout said to be paid on either path, and a confirmed one whose
// entry was closed outside merchantd, alike. Not told: a spend by the payout itself (the mined-sends
// pass settles it), a block or the pool holding the payout whatever the wallet records, a spend
// whose height or spender is not known (told at two hours, as ever).
TEST_F(JournalRepairOfLeftPayouts, AnInputSpentElsewhereOnChainEndsThePayoutAtTheNextPass) {
  const struct {
    const char* name;
    LeftPayout payout;
    bool closed_by_hand;
  } payouts[] = {
      {"a failed payout said to be paid", LeftPayout::said_paid, false},
      {"a failed payout said to be paid, its entry closed by hand", LeftPayout::said_paid, true},
      {"a confirmed payout, its entry closed by hand", LeftPayout::confirmed, true},
  };
  enum class Spender { other, itself, other_at_no_height, nobody_known };
  const struct {
    const char* name;
    Spender spender;
    const char* location;  // the node's answer about the payout
  } spends[] = {
      {"spent by another, the payout not found", Spender::other, "not_found"},
      {"spent by another, the payout refused for a passing reason", Spender::other, "rejected"},
      {"spent by the payout itself, not found", Spender::itself, "not_found"},
      {"spent by another, the payout in a block", Spender::other, "chain_muroknative"},
      {"spent by another, the payout in the pool", Spender::other, "mempool_v21"},
      {"spent by another at a height not known, not found", Spender::other_at_no_height, "not_found"},
      {"spent by a transaction not known, not found", Spender::nobody_known, "not_found"},
  };
  const std::string other(64, 'b');
  constexpr std::uint64_t kHeight = 7;
  for (const auto& payout : payouts) {
    for (const auto& spend : spends) {
      SCOPED_TRACE(std::string(payout.name) + ": " + spend.name);
      answer_next("gettxstatus", {tx_status_result("mempool_v21")});
      const Left left = left_payout(payout.payout);
      if (payout.closed_by_hand) {
        answer_next("gettxstatus", {tx_status_result("rejected", kOnChain)});
        refreshed_by_hand(left.wallet);
      }
      const Transfer before = *stored(left.transfer.id);
      const std::size_t lines_before = log_lines_.size();
      const auto spend_said = [&] {
        return std::any_of(
            log_lines_.begin() + static_cast<std::ptrdiff_t>(lines_before), log_lines_.end(),
            [](const std::string& line) { return line.find("its input was spent") != std::string::npos; });
      };
      const std::string spender = spend.spender == Spender::itself         ? left.txid
                                  : spend.spender == Spender::nobody_known ? std::string()
                                                                           : other;
      input_spent_on_chain(left, spend.spender == Spender::other_at_no_height ? 0 : kHeight, spender);
      const std::string reason = spend.location == std::string_view("rejected") ? std::string(kInPool) : "";
      answer_next("gettxstatus", {tx_status_result(spend.location, reason)});
      pass_over(left.wallet);

      const wallet::OwnedOutput input = input_of(left.wallet, left.txid);
      EXPECT_TRUE(input.is_spent);
      EXPECT_FALSE(input.is_frozen);
      EXPECT_EQ(common::to_hex(input.spent_by_txid), spender.empty() ? std::string(64, '0') : spender);
      const std::string clause = "; its input was spent on chain by txid " + other + " at height 7";
      const std::string ended =
          not_paid(payout.payout, left.txid) +
          (payout.closed_by_hand
               ? " (its journal entry was closed outside merchantd; the node: " + std::string(spend.location) + ")"
               : "");
      const bool told = spend.spender == Spender::other && !wallet::node_holds(spend.location);
      if (told) {
        expect_not_paid(left, payout.payout, spend.location);
        EXPECT_EQ(lines_saying(left.transfer.id, ended + clause), 1);
        continue;
      }
      EXPECT_FALSE(spend_said());
      const Transfer after = *stored(left.transfer.id);
      EXPECT_EQ(after.state, before.state);
      const bool may_be_mined = payout.payout != LeftPayout::confirmed && spend.spender != Spender::itself &&
                                spend.location != std::string_view("chain_muroknative");
      EXPECT_EQ(after.last_error,
                may_be_mined ? verdict_sentence(PayoutVerdict::may_be_mined_again, left.txid) : before.last_error);
      if (spend.spender == Spender::itself) {
        EXPECT_EQ(entry_of(left.wallet, left.txid).state, "confirmed");
        continue;
      }
      EXPECT_EQ(entry_of(left.wallet, left.txid).state, payout.closed_by_hand ? "rejected" : "pending");
      if (wallet::node_holds(spend.location)) continue;
      // With nothing else to settle it, two hours after its block left.
      clock_.advance(wallet::kRefusedSendGiveUp);
      answer_next("gettxstatus", {tx_status_result("not_found")});
      pass_over(left.wallet);
      expect_not_paid(left, payout.payout, "not_found");
      EXPECT_EQ(lines_saying(left.transfer.id, payout.closed_by_hand ? not_paid(payout.payout, left.txid) +
                                                                           " (its journal entry was closed outside "
                                                                           "merchantd; the node: not_found)"
                                                                     : not_paid(payout.payout, left.txid)),
                1);
      EXPECT_FALSE(spend_said());
    }
  }
}

}  // namespace
}  // namespace tarvel::merchant
