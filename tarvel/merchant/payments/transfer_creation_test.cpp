#include "tarvel/merchant/payments/transfer_creation.h"

#include <algorithm>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock_test_support.h"
#include "tarvel/merchant/payments/idempotency.h"
#include "tarvel/merchant/payments/split_payments.h"
#include "tarvel/merchant/payments/transfer_refresh.h"
#include "tarvel/merchant/payments/webhook_delivery.h"
#include "tarvel/merchant/routes/transfer_test_support.h"
#include "tarvel/merchant/routes/webhooks.h"
#include "tarvel/merchant/store/input_reservations.h"
#include "tarvel/wallet/fee/fee_texts.h"
#include "tarvel/wallet/send/broadcast.h"
#include "tarvel/wallet/send/wallet_send.h"

namespace tarvel::merchant {
namespace {

using testing::kTVL;
using testing::tx_status_result;
using wallet::testing::ScriptedNode;

constexpr std::string_view kSendRaw = "sendrawmuroknativetransaction";

bool says_failed_before_broadcast(const std::string& line) {
  return line.find("failed before any broadcast") != std::string::npos;
}

class TransferCreation : public testing::TransferHarness {
 protected:
  WorkflowResult send(const WalletRecord& record, std::uint64_t amount, std::string_view key = "order-1",
                      std::string_view mode = "auto", std::uint64_t manual_fee = 0) {
    return create_transfer(*service_, {.merchant_id = shop_.merchant.id, .wallet_id = record.id,
                                       .to_address = record.address, .amount = amount, .fee_mode = mode,
                                       .manual_fee = manual_fee, .idempotency_key = key});
  }
  std::int64_t attempts() { return count("SELECT COUNT(1) FROM transfer_attempts"); }
  std::string member(const WorkflowResult& result, const std::string& key) {
    if (!result.details || !result.details->contains(key)) return "<absent>";
    return result.details->at(key).text;
  }
};

// A key names one payment: a repeat of it (blanks around the key and the recipient, the fee
// settings and the memo aside) answers with the earlier transfer and builds nothing; another
// wallet, recipient or amount under the key is refused and builds, records and reserves nothing.
// A blank key never matches: two payments under blank keys are two, each paid from an output of its
// own.
TEST_F(TransferCreation, AKeyNamesOnePayment) {
  const WalletRecord till = add_wallet({10 * kTVL, 10 * kTVL, 10 * kTVL});
  const WalletRecord other = add_wallet({10 * kTVL});
  const TransferRequest paid{.merchant_id = shop_.merchant.id, .wallet_id = till.id,
                             .to_address = "tvl1recipient0001", .amount = kTVL, .idempotency_key = "order-1",
                             .memo = "rent"};
  const WorkflowResult first = create_transfer(*service_, paid);
  ASSERT_FALSE(first.error) << first.error->message();
  EXPECT_EQ(first.transfer->state, "pending");
  const std::size_t builds = builds_.orders.size();
  const std::int64_t reservations = count("SELECT COUNT(1) FROM input_reservations");

  struct Case {
    std::string_view name;
    TransferRequest request;
    bool same_payment;
  };
  const auto with = [&paid](auto change) {
    TransferRequest request = paid;
    change(request);
    return request;
  };
  const Case cases[] = {
      {"the same request", paid, true},
      {"blanks around key and recipient", with([&](TransferRequest& r) {
         r.idempotency_key = " order-1 ";
         r.to_address = " tvl1recipient0001\n";
       }),
       true},
      {"other fee settings and memo", with([](TransferRequest& r) {
         r.fee_mode = "manual";
         r.manual_fee = 5000;
         r.max_auto_fee = 10 * kTVL;
         r.fee_safety = 3;
         r.memo = "rent, again";
       }),
       true},
      {"another wallet", with([&](TransferRequest& r) { r.wallet_id = other.id; }), false},
      {"another recipient", with([](TransferRequest& r) { r.to_address = "tvl1recipient0002"; }), false},
      {"another amount", with([](TransferRequest& r) { r.amount = 2 * kTVL; }), false},
  };
  for (const Case& c : cases) {
    const WorkflowResult again = create_transfer(*service_, c.request);
    if (c.same_payment) {
      ASSERT_FALSE(again.error) << c.name << ": " << again.error->message();
      EXPECT_EQ(again.transfer->id, first.transfer->id) << c.name;
      EXPECT_EQ(member(again, "idempotent_reuse"), "true") << c.name;
      EXPECT_NE(member(again, "tx_status"), "<absent>") << c.name;
      EXPECT_EQ(member(again, "transfer").find(first.transfer->raw_tx_hex), std::string::npos) << c.name;
    } else {
      ASSERT_TRUE(again.error) << c.name;
      EXPECT_TRUE(again.error->is(kIdempotencyKeyReusedError)) << c.name << ": " << again.error->message();
      EXPECT_FALSE(again.transfer) << c.name;
      EXPECT_FALSE(again.details) << c.name;
    }
  }
  EXPECT_EQ(builds_.orders.size(), builds);
  EXPECT_EQ(attempts(), 1);
  EXPECT_EQ(count("SELECT COUNT(1) FROM transfers"), 1);
  EXPECT_EQ(count("SELECT COUNT(1) FROM input_reservations"), reservations);
  EXPECT_EQ(node_.calls(std::string(kSendRaw)), 1);

  const WorkflowResult blank1 = send(till, kTVL, " ");
  const WorkflowResult blank2 = send(till, kTVL, "");
  EXPECT_NE(blank1.transfer->id, blank2.transfer->id);
  EXPECT_EQ(member(blank2, "idempotent_reuse"), "<absent>");
  EXPECT_EQ(blank1.transfer->state, "pending");
  EXPECT_EQ(blank2.transfer->state, "pending");
}

// The row holding the key exists before the broadcast: the same key sent to another wallet while
// the first broadcast is in flight is refused, not a second payment.
TEST_F(TransferCreation, OneKeyOnTwoWalletsAtOnceBroadcastsOnce) {
  const WalletRecord till = add_wallet({10 * kTVL});
  const WalletRecord other = add_wallet({10 * kTVL});
  node_.hold(std::string(kSendRaw));
  WorkflowResult first;
  std::thread racing([&] { first = send(till, kTVL); });
  node_.wait_for_held(std::string(kSendRaw));
  const WorkflowResult second = send(other, kTVL);
  node_.release(std::string(kSendRaw));
  racing.join();

  EXPECT_EQ(node_.calls(std::string(kSendRaw)), 1);
  ASSERT_TRUE(second.error);
  EXPECT_TRUE(second.error->is(kIdempotencyKeyReusedError)) << second.error->message();
  EXPECT_FALSE(second.transfer);
  EXPECT_FALSE(first.error);
  EXPECT_EQ(count("SELECT COUNT(1) FROM transfers"), 1);
}

// A broadcast whose final write failed is found by the retry and not paid again. Its reservations
// stay with the row as the write left it ("reserved" while "sending"), and follow the node once a
// refresh asks.
TEST_F(TransferCreation, RetryAfterAFailedFinalWriteDoesNotPayAgain) {
  const WalletRecord till = add_wallet({10 * kTVL});
  raw().exec("CREATE TRIGGER refuse_pending BEFORE UPDATE ON transfers WHEN NEW.state = 'pending' "
             "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  const WorkflowResult first = send(till, kTVL);
  ASSERT_TRUE(first.error);
  EXPECT_NE(first.error->message().find("disk full"), std::string::npos) << first.error->message();
  EXPECT_TRUE(event_types(first.transfer->id).empty());
  raw().exec("DROP TRIGGER refuse_pending");

  const WorkflowResult retry = send(till, kTVL);
  ASSERT_FALSE(retry.error);
  EXPECT_EQ(member(retry, "idempotent_reuse"), "true");
  EXPECT_EQ(retry.transfer->id, first.transfer->id);
  EXPECT_EQ(retry.transfer->txid, first.transfer->txid);
  EXPECT_EQ(node_.calls(std::string(kSendRaw)), 1);
  EXPECT_EQ(reservation_states(first.transfer->id), (std::vector<std::string>{"reserved"}));
  ASSERT_FALSE(refresh_transfer(*service_, shop_.merchant.id, first.transfer->id).error);
  EXPECT_EQ(stored(first.transfer->id)->state, "pending");
  EXPECT_EQ(reservation_states(first.transfer->id), (std::vector<std::string>{"broadcasted"}));
}

// Without its journal entry the wallet's own sync would later free the inputs of a transaction the
// node may hold: a journal that refuses the entry stops the send before the broadcast.
TEST_F(TransferCreation, AJournalThatRefusesTheEntrySendsNothing) {
  const WalletRecord till = add_wallet({10 * kTVL});
  SQLite::Database wallet_db((std::filesystem::path(till.wallet_dir) / "ringwallet.sqlite").string(),
                             SQLite::OPEN_READWRITE);
  wallet_db.exec("CREATE TRIGGER journal_down BEFORE INSERT ON sent_transactions "
                 "BEGIN SELECT RAISE(ABORT, 'journal disk full'); END");
  const WorkflowResult sent = send(till, kTVL);
  ASSERT_TRUE(sent.error);
  EXPECT_NE(sent.error->message().find("journal transfer "), std::string::npos) << sent.error->message();
  EXPECT_NE(sent.error->message().find("journal disk full"), std::string::npos) << sent.error->message();
  EXPECT_EQ(node_.calls(std::string(kSendRaw)), 0);
  EXPECT_TRUE(fixtures_.back()->frozen_gidxs().empty());
}

// Mode "auto" builds at the quoted fee; "manual" with fee 0 fixes none, so the automatic passes run.
TEST_F(TransferCreation, FeeModeDecidesTheBuildsFee) {
  const struct {
    const char* mode;
    std::uint64_t manual_fee;
    std::vector<std::uint64_t> built_fees;  // the quote's trial, then the send
  } cases[] = {
      {"auto", 0, {0, 500, 500}},
      {"manual", 0, {0, 500, 0, 500}},
      {"manual", 900, {900, 900}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const WalletRecord till = add_wallet({10 * kTVL});
    builds_.orders.clear();
    const WorkflowResult sent = send(till, kTVL, fmt::format("fees-{}", n++), c.mode, c.manual_fee);
    ASSERT_FALSE(sent.error) << sent.error->message();
    std::vector<std::uint64_t> fees;
    for (const auto& order : builds_.orders) fees.push_back(order.fee);
    EXPECT_EQ(fees, c.built_fees) << c.mode << " " << c.manual_fee;
    EXPECT_EQ(sent.transfer->fee, c.built_fees.back());
  }
}

// Only an input the chain already spent earns a rebuild, and only one.
TEST_F(TransferCreation, KeyImageConflictsRebuildOnce) {
  const std::string accepted = ScriptedNode::answer(R"({"accepted":true,"state":"accepted","txid":"","wtxid":""})");
  const struct {
    const char* refusal;
    std::vector<std::string> answers;
    int broadcasts;
    const char* state;
    std::vector<std::string> reservations;
    std::vector<std::string> statuses;  // the node's answers when asked after each send
  } cases[] = {
      {"duplicate key image",
       {ScriptedNode::refusal("duplicate key image"), accepted},
       2,
       "pending",
       {"released", "broadcasted"},
       {tx_status_result("not_found"), tx_status_result("mempool_v21")}},
      {"twice",
       {ScriptedNode::refusal("key_image_chain_conflict")},
       2,
       "failed",
       {"released", "released"},
       {tx_status_result("not_found")}},
      {"pool only",
       {ScriptedNode::refusal("key_image_mempool_conflict")},
       1,
       "failed",
       {"released"},
       {tx_status_result("not_found")}},
  };
  for (const auto& c : cases) {
    const WalletRecord till = add_wallet({10 * kTVL, 10 * kTVL});
    std::vector<std::string> script(static_cast<std::size_t>(node_.calls(std::string(kSendRaw))), "");
    script.insert(script.end(), c.answers.begin(), c.answers.end());
    node_.answer_bodies(std::string(kSendRaw), script);
    answer_next("gettxstatus", c.statuses);
    const int before = node_.calls(std::string(kSendRaw));
    const WorkflowResult sent = send(till, kTVL, c.refusal);
    EXPECT_EQ(node_.calls(std::string(kSendRaw)) - before, c.broadcasts) << c.refusal;
    EXPECT_EQ(sent.transfer->state, c.state) << c.refusal;
    EXPECT_EQ(reservation_states(sent.transfer->id), c.reservations) << c.refusal;
    if (std::string_view(c.state) == "failed") {
      EXPECT_EQ(sent.transfer->last_status, "broadcast-failed");
      EXPECT_TRUE(fixtures_.back()->frozen_gidxs().empty()) << c.refusal;
      EXPECT_EQ(event_types(sent.transfer->id), (std::vector<std::string>{"transfer.failed"}));
    }
  }
}

// What the node says of a broadcast decides the transfer; a rejection is reported as a failure too,
// and an answer lost on the way leaves the transfer sent, its inputs held.
TEST_F(TransferCreation, BroadcastOutcomes) {
  const struct {
    const char* name;
    std::string status;  // "gettxstatus" answer; empty: refused
    bool lose;
    const char* state;
    const char* last_status;
    std::vector<std::string> events;
    std::vector<std::string> reservations;
    bool frozen;
  } cases[] = {
      {"rejected",
       tx_status_result("rejected", "precheck: bad proof"),
       false,
       "failed",
       "rejected",
       {"transfer.created", "transfer.failed"},
       {"released"},
       false},
      {"lookup failed", "", false, "pending", "accepted", {"transfer.created"}, {"broadcasted"}, true},
      {"confirmed",
       tx_status_result("chain"),
       false,
       "confirmed",
       "chain",
       {"transfer.created", "transfer.confirmed"},
       {"broadcasted"},
       true},
      {"answer lost",
       tx_status_result(""),
       true,
       "sending",
       "broadcast-outcome-unknown",
       {"transfer.created"},
       {"broadcasted"},
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const WalletRecord till = add_wallet({10 * kTVL});
    if (c.status.empty()) {
      node_.answer_bodies("gettxstatus", {ScriptedNode::refusal("busy")});
    } else {
      node_.answer_results("gettxstatus", {c.status});
    }
    if (c.lose) node_.lose(std::string(kSendRaw));
    const WorkflowResult sent = send(till, kTVL, fmt::format("outcome-{}", n++));
    ASSERT_TRUE(sent.transfer) << c.name;
    EXPECT_EQ(sent.error.has_value(), c.lose) << c.name;
    if (c.lose) {
      EXPECT_TRUE(sent.error->is(wallet::kBroadcastOutcomeUnknown));
    }
    const Transfer stored_transfer = *stored(sent.transfer->id);
    EXPECT_EQ(stored_transfer.state, c.state) << c.name;
    EXPECT_EQ(stored_transfer.last_status, c.last_status) << c.name;
    EXPECT_EQ(stored_transfer.txid.size(), 64u) << c.name;
    EXPECT_EQ(event_types(sent.transfer->id), c.events) << c.name;
    EXPECT_EQ(reservation_states(sent.transfer->id), c.reservations) << c.name;
    EXPECT_EQ(!fixtures_.back()->frozen_gidxs().empty(), c.frozen) << c.name;
  }
}

// An output another attempt holds refuses the broadcast: nothing is sent, the build is released.
TEST_F(TransferCreation, ReservedInputRefusesTheBroadcast) {
  const WalletRecord till = add_wallet({10 * kTVL});
  wallet::OwnedOutput held;
  held.gidx = 1;
  held.key_image.assign(32, 0x40);
  (void)create_output_reservations(service_->store(), till.id, "tr_elsewhere", "att_elsewhere",
                                   std::string(64, 'a'), std::vector<wallet::OwnedOutput>{held}, std::chrono::minutes(30));
  const WorkflowResult sent = send(till, kTVL);
  ASSERT_TRUE(sent.error);
  EXPECT_EQ(sent.error->message(), "input reservation conflict: reserved 0 of 1 selected inputs");
  EXPECT_EQ(sent.transfer->state, "failed");
  EXPECT_EQ(sent.transfer->last_status, "reservation-failed");
  EXPECT_EQ(node_.calls(std::string(kSendRaw)), 0);
  EXPECT_TRUE(fixture().frozen_gidxs().empty());
  EXPECT_EQ(event_types(sent.transfer->id), (std::vector<std::string>{"transfer.failed"}));
}

// A transfer the quote refuses fails with the quote's reason: while the wallet is being prepared
// for another transfer, that names the running preparation, and no second one starts. The wallet's
// own "send" lease is held meanwhile, and nothing waits for it.
TEST_F(TransferCreation, BlockedQuoteWhileTheWalletPreparesFails) {
  const WalletRecord till = add_wallet({10 * kTVL});
  ASSERT_TRUE(merchant::create_transfer(service_->store(),
                                        {.id = "tr_running", .merchant_id = shop_.merchant.id, .wallet_id = till.id,
                                         .to_address = till.address, .amount = 5, .state = "preparing",
                                         .created_at = clock_.now(), .updated_at = clock_.now()}));
  const WorkflowResult sent = send(till, 20 * kTVL);
  ASSERT_TRUE(sent.error);
  EXPECT_TRUE(sent.error->message().starts_with("wallet has an active automatic preparation in progress (tr_running)"))
      << sent.error->message();
  EXPECT_EQ(sent.transfer->state, "failed");
  EXPECT_EQ(sent.transfer->last_error, sent.error->message());
  EXPECT_EQ(event_types(sent.transfer->id), (std::vector<std::string>{"transfer.failed"}));
  EXPECT_EQ(count("SELECT COUNT(1) FROM transfers WHERE state = 'preparing'"), 1);
  EXPECT_EQ(node_.calls(std::string(kSendRaw)), 0);
}

// A build the wallet refuses because another send took its input meanwhile fails the payout, sends
// nothing, and leaves a line that names the transfer, the output and what holds it.
TEST_F(TransferCreation, ABuildThatLostItsOwnClaimIsLoggedWithTheTransferAndTheOutput) {
  const WalletRecord till = add_wallet({10 * kTVL});
  const std::string lost = "wallet build lost its claim on an input: gidx=1 is held by another send (claim 1f2e, "
                           "process p, no txid yet)";
  int builds = 0;  // the quote's trial is build 1, the send's build 2
  builds_.fail_after_claim = [&](const wallet::testing::ClaimingBuilds::Order&) -> common::Status {
    if (++builds < 2) return {};
    return common::fail(common::Error::with_cause(lost, wallet::kInputClaimLostError));
  };
  const WorkflowResult sent = send(till, kTVL, "order-lost-claim", "manual", 1000);
  EXPECT_EQ(builds, 2);
  builds_.fail_after_claim = nullptr;
  ASSERT_TRUE(sent.error);
  EXPECT_EQ(sent.error->message(), lost);
  EXPECT_EQ(sent.transfer->state, "failed");
  EXPECT_EQ(node_.calls(std::string(kSendRaw)), 0);
  const std::string line = "[WARN] merchant transfer " + sent.transfer->id + ": wallet build refused: " + lost;
  EXPECT_TRUE(std::ranges::any_of(log_lines_, [&](const std::string& l) { return l == line + "\n"; }))
      << ::testing::PrintToString(log_lines_);
  EXPECT_FALSE(std::ranges::any_of(log_lines_, says_failed_before_broadcast)) << ::testing::PrintToString(log_lines_);
}

// A transfer the weight policy blocks, in the quote or in the build, starts the wallet's
// preparation: its recorded row moves to "preparing" and nothing is paid yet. The builds pay from
// the one output that covers the amount (gidx 13), which leaves the wallet (its block left the
// chain) once one is refused: no preparation is planned while an output covers the amount alone.
TEST_F(TransferCreation, WeightRefusalStartsThePreparationOnTheRecordedRow) {
  const struct {
    const char* name;
    int refused_build;  // the quote's trial is build 1 (and 2), the send's build 3
  } cases[] = {{"quote", 1}, {"build", 3}};
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::uint64_t> outputs(12, 10 * kTVL);
    outputs.push_back(120 * kTVL);
    const WalletRecord till = add_wallet(outputs);
    int builds = 0;
    builds_.fail_after_claim = [&](const wallet::testing::ClaimingBuilds::Order&) -> common::Status {
      if (++builds != c.refused_build) return {};
      fixture_of(till).drop(13);
      // "policy_vweight: tx vweight too high (vweight=30000000 max=25000000 inputs=12 strategy=x)"
      return std::unexpected(wallet::policy_vweight_too_high({.vweight = 30'000'000, .max = 25'000'000, .inputs = 12},
                                                             wallet::VWeightWording::with_strategy, "x"));
    };
    const WorkflowResult sent = send(till, 115 * kTVL, fmt::format("prepare-{}", n++));
    ASSERT_FALSE(sent.error) << c.name << ": " << sent.error->message();
    EXPECT_EQ(member(sent, "auto_preparation"), "true") << c.name;
    EXPECT_EQ(stored(sent.transfer->id)->state, "preparing") << c.name;
    EXPECT_EQ(count(fmt::format("SELECT COUNT(1) FROM transfers WHERE idempotency_key = 'prepare-{}'", n - 1)), 1);
    EXPECT_EQ(event_types(sent.transfer->id), (std::vector<std::string>{"transfer.preparing"})) << c.name;
    EXPECT_TRUE(reservation_states(sent.transfer->id).empty()) << c.name;
  }
  builds_.fail_after_claim = nullptr;
}

// Exactly one chunk is sent whole, one unit more is split, each chunk paid from an output of its own;
// an amount the balance does not cover, by one unit, is refused before any plan is recorded (an
// amount that small, so that a split sent without the check shows as a wrong answer rather than
// millions of chunks).
TEST_F(TransferCreation, LargeAmountsSplitOnlyWhenCovered) {
  const struct {
    std::uint64_t amount;
    const char* state;
    std::int64_t groups;
    const char* error;
  } cases[] = {
      {4'000 * kTVL + 1, "failed", 0, "insufficient funds: need=400000000001 have=400000000000"},
      {kSplitChunk, "pending", 0, ""},
      {kSplitChunk + 1, "pending", 1, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const WalletRecord till = add_wallet({3'100 * kTVL, 900 * kTVL});
    const WorkflowResult sent = send(till, c.amount, fmt::format("large-{}", n++));
    EXPECT_EQ(sent.transfer->state, c.state) << c.amount;
    EXPECT_EQ(sent.error ? sent.error->message() : "", c.error) << c.amount;
    EXPECT_EQ(count("SELECT COUNT(1) FROM transfer_groups"), c.groups) << c.amount;
  }
}

// A shop wallet whose database another process holds (a second connection holding its write lock
// here; SQLite's busy wait is real time, so this test waits about 30 s) is busy, not a failed
// payout: nothing is recorded, reserved, claimed, sent or announced, the answer and one line say so,
// and the same request posted once the lock is gone pays, once. A split payout meets the lock at
// its balance check and gets the same answer, not a shortfall read from a wallet never opened. The
// quote of a payout answers the same. A payout whose row the merchant store will not withdraw fails
// with the wallet's error instead: a busy answer would leave its row holding the key, unseen.
TEST_F(TransferCreation, AWalletHeldByAnotherProcessIsBusyAndNothingIsMade) {
  const struct {
    const char* name;
    std::vector<std::uint64_t> outputs;
    std::uint64_t amount;
    int transactions;  // the payout's, once the wallet is free
    bool withdrawal_refused = false;
  } cases[] = {
      {"one transaction", {10 * kTVL}, kTVL, 1},
      {"a split", {3'100 * kTVL, 900 * kTVL}, kSplitChunk + kTVL, 2},
      {"one transaction whose withdrawal the store refuses", {10 * kTVL}, kTVL, 1, true},
  };
  const auto made = [&] {
    return std::vector<std::int64_t>{
        count("SELECT COUNT(1) FROM transfers"), attempts(), count("SELECT COUNT(1) FROM input_reservations"),
        count("SELECT COUNT(1) FROM events"), count("SELECT COUNT(1) FROM transfer_groups")};
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WalletRecord till = add_wallet(c.outputs);
    const std::string key = fmt::format("held-{}", n++);
    const std::string busy = fmt::format("wallet {} is busy: its database is held by another process", till.id);
    const std::vector<std::int64_t> before = made();
    const int sent_before = node_.calls(std::string(kSendRaw));
    const std::size_t lines_before = log_lines_.size();

    WorkflowResult refused;
    std::optional<common::Result<TransferQuote>> quoted;
    if (c.withdrawal_refused) {
      raw().exec(
          "CREATE TRIGGER refuse_withdrawal BEFORE DELETE ON transfers BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    }
    {
      // Closed on every path, so the lock never outlives this block.
      SQLite::Database holder((std::filesystem::path(till.wallet_dir) / "ringwallet.sqlite").string(),
                              SQLite::OPEN_READWRITE);
      holder.exec("BEGIN IMMEDIATE");
      refused = send(till, c.amount, key);
      if (n == 1) {
        quoted = quote_transfer(
            *service_,
            {.merchant_id = shop_.merchant.id, .wallet_id = till.id, .to_address = till.address, .amount = c.amount});
      }
      holder.exec("ROLLBACK");
    }
    if (c.withdrawal_refused) raw().exec("DROP TRIGGER refuse_withdrawal");
    const std::vector<std::string> lines(log_lines_.begin() + static_cast<std::ptrdiff_t>(lines_before),
                                         log_lines_.end());
    ASSERT_TRUE(refused.error);
    if (c.withdrawal_refused) {
      EXPECT_NE(refused.error->message().find("database is locked"), std::string::npos) << refused.error->message();
      ASSERT_TRUE(refused.transfer);
      EXPECT_EQ(refused.transfer->state, "failed");
      EXPECT_EQ(refused.transfer->last_error, refused.error->message());
      EXPECT_EQ(stored(refused.transfer->id)->state, "failed");
      const std::string attempt_states = fmt::format(
          "SELECT group_concat(state) FROM transfer_attempts WHERE transfer_id = '{}'", refused.transfer->id);
      EXPECT_EQ(raw().execAndGet(attempt_states).getString(), "failed");
      EXPECT_EQ(event_types(refused.transfer->id), (std::vector<std::string>{"transfer.failed"}));
      EXPECT_EQ(
          lines,
          (std::vector<std::string>{fmt::format(
              "[WARN] merchant send: transfer {}: withdrawal not recorded: disk is full\n", refused.transfer->id)}));
      EXPECT_TRUE(reservation_states(refused.transfer->id).empty());
      EXPECT_TRUE(fixture_of(till).frozen_gidxs().empty());
      EXPECT_EQ(node_.calls(std::string(kSendRaw)), sent_before);
      continue;
    }
    EXPECT_EQ(refused.error->message(), busy);
    EXPECT_FALSE(refused.transfer);
    EXPECT_FALSE(refused.details);
    EXPECT_EQ(made(), before);
    EXPECT_TRUE(fixture_of(till).frozen_gidxs().empty());
    EXPECT_EQ(node_.calls(std::string(kSendRaw)), sent_before);
    if (quoted) {
      ASSERT_FALSE(*quoted);
      EXPECT_EQ(quoted->error().message(), busy);
    }
    EXPECT_EQ(lines.size(), quoted ? 2u : 1u) << ::testing::PrintToString(lines);
    for (const std::string& line : lines) {
      EXPECT_TRUE(line.starts_with("[WARN] merchant wallet " + till.id + ": ")) << line;
      EXPECT_NE(line.find("database is locked"), std::string::npos) << line;
    }
    if (!lines.empty()) {
      EXPECT_NE(lines.front().find(key), std::string::npos) << lines.front();
    }

    const WorkflowResult paid = send(till, c.amount, key);
    ASSERT_FALSE(paid.error) << paid.error->message();
    EXPECT_EQ(paid.transfer->state, "pending");
    EXPECT_EQ(paid.transfer->idempotency_key, key);
    const WorkflowResult again = send(till, c.amount, key);
    ASSERT_FALSE(again.error) << again.error->message();
    EXPECT_EQ(member(again, "idempotent_reuse"), "true");
    EXPECT_EQ(again.transfer->id, paid.transfer->id);
    EXPECT_EQ(node_.calls(std::string(kSendRaw)) - sent_before, c.transactions);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(1) FROM transfers WHERE idempotency_key = '{}'", key)), 1);
  }
}

// A split whose balance cannot be read fails with the reason the wallet's sync gives, not with a
// shortfall of a balance never read, and records no plan.
TEST_F(TransferCreation, ASplitWhoseBalanceCannotBeReadFailsWithTheSyncsError) {
  const WalletRecord till = add_wallet({2'000 * kTVL, 2'000 * kTVL});
  node_.answer_bodies("getmuroknativeoutcount", {ScriptedNode::refusal("out count unavailable")});
  const WorkflowResult sent = send(till, kSplitChunk + kTVL, "split-unsynced");
  ASSERT_TRUE(sent.error);
  EXPECT_NE(sent.error->message().find("out count unavailable"), std::string::npos) << sent.error->message();
  ASSERT_TRUE(sent.transfer);
  EXPECT_EQ(sent.transfer->state, "failed");
  EXPECT_EQ(sent.transfer->last_error, sent.error->message());
  EXPECT_EQ(count("SELECT COUNT(1) FROM transfer_groups"), 0);
  EXPECT_EQ(event_types(sent.transfer->id), (std::vector<std::string>{"transfer.failed"}));
  EXPECT_EQ(node_.calls(std::string(kSendRaw)), 0);
}

// A payout whose build, or a split's balance sync, meets the node down (nothing listens at its
// address) sends nothing and fails at once: its row "failed" with no last status and the node's
// error, nothing reserved or frozen, "transfer.failed" announced, and one line naming the transfer,
// its wallet, its key and the error. The same request again answers that failed transfer and
// attempts nothing.
TEST_F(TransferCreation, APayoutFailedBeforeAnyBroadcastIsLoggedAndItsKeyAnswersIt) {
  Config down = transfer_config();
  down.rpc_url = "http://127.0.0.1:1";
  start(std::move(down));
  const struct {
    const char* name;
    std::vector<std::uint64_t> outputs;
    std::uint64_t amount;
  } cases[] = {
      {"one transaction", {10 * kTVL}, kTVL},
      {"a split", {2'000 * kTVL, 2'000 * kTVL}, kSplitChunk + kTVL},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WalletRecord till = add_wallet(c.outputs);
    const std::string key = fmt::format("node-down-{}", n++);
    const std::size_t lines_before = log_lines_.size();
    const std::int64_t attempts_before = attempts();

    const WorkflowResult failed = send(till, c.amount, key);
    ASSERT_TRUE(failed.error);
    EXPECT_NE(failed.error->message().find("connection refused"), std::string::npos) << failed.error->message();
    ASSERT_TRUE(failed.transfer);
    const Transfer row = *stored(failed.transfer->id);
    EXPECT_EQ(row.state, "failed");
    EXPECT_EQ(row.last_status, "");
    EXPECT_EQ(row.last_error, failed.error->message());
    EXPECT_EQ(row.txid, "");
    EXPECT_EQ(event_types(row.id), (std::vector<std::string>{"transfer.failed"}));
    EXPECT_TRUE(reservation_states(row.id).empty());
    EXPECT_TRUE(fixture_of(till).frozen_gidxs().empty());
    EXPECT_EQ(count("SELECT COUNT(1) FROM transfer_groups"), 0);
    const std::vector<std::string> lines(log_lines_.begin() + static_cast<std::ptrdiff_t>(lines_before),
                                         log_lines_.end());
    const std::string line = fmt::format("[WARN] merchant transfer {} (wallet {}, key \"{}\"): {}: {}\n", row.id,
                                         till.id, key, "failed before any broadcast", failed.error->message());
    EXPECT_EQ(std::ranges::count(lines, line), 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(std::ranges::count_if(lines, says_failed_before_broadcast), 1) << ::testing::PrintToString(lines);

    const std::size_t lines_after = log_lines_.size();
    const WorkflowResult again = send(till, c.amount, key);
    ASSERT_FALSE(again.error) << again.error->message();
    ASSERT_TRUE(again.transfer);
    EXPECT_EQ(again.transfer->id, row.id);
    EXPECT_EQ(again.transfer->state, "failed");
    EXPECT_EQ(member(again, "idempotent_reuse"), "true");
    EXPECT_EQ(attempts(), attempts_before + 1);
    EXPECT_EQ(log_lines_.size(), lines_after);
  }
  EXPECT_EQ(node_.calls(std::string(kSendRaw)), 0);
}

// A creation's events reach the merchant's webhook receiver in order, each signed.
TEST_F(TransferCreation, EventsReachTheWebhookReceiverInOrderSigned) {
  constexpr std::string_view kSecret = "whsec_transfer_events_0123456789abcdef";
  testing::Receiver receiver;
  ASSERT_TRUE(create_webhook(*service_, shop_.merchant.id, receiver.url(), kSecret, "transfer.*"));
  const WalletRecord till = add_wallet({10 * kTVL});
  node_.answer_results("gettxstatus", {tx_status_result("rejected", "precheck: bad proof")});
  const WorkflowResult sent = send(till, kTVL);
  ASSERT_TRUE(sent.transfer);
  process_webhook_outbox(*service_);

  const auto received = receiver.received();
  ASSERT_EQ(received.size(), 2u);
  const std::vector<std::string> expected_types{"transfer.created", "transfer.failed"};
  for (std::size_t i = 0; i < received.size(); ++i) {
    const auto& r = received[i];
    SQLite::Statement event(raw(), "SELECT type FROM events WHERE id = ?");
    event.bind(1, std::string(r.headers.get("X-Tarvel-Event-Id").value_or("")));
    ASSERT_TRUE(event.executeStep());
    EXPECT_EQ(event.getColumn(0).getString(), expected_types[i]);
    EXPECT_EQ(r.headers.get("X-Tarvel-Sequence"), std::to_string(i + 1));
    const std::string timestamp(r.headers.get("X-Tarvel-Timestamp").value_or(""));
    EXPECT_EQ(r.headers.get("X-Tarvel-Signature"), sign_webhook_v2(kSecret, timestamp, r.body));
    EXPECT_NE(r.body.find(sent.transfer->id), std::string::npos);
    EXPECT_EQ(r.body.find("raw_tx_hex\":\"" + sent.transfer->raw_tx_hex), std::string::npos);
  }
}

// A refresh of a payout whose creation is still running, between its txid's record and its
// outcome, takes it for no stopped creation: it waits for the wallet's lease, and once the creation
// has ended finds it announced, so the payout is announced and reserved once, by its creation.
TEST_F(TransferCreation, ARefreshWhileTheCreationRunsCompletesNothingOfIt) {
  const WalletRecord till = add_wallet({10 * kTVL});
  std::optional<common::testing::ClockedCall> refresher;
  std::optional<TransferRefresh> refreshed;
  service_->set_send_probe([&](Service::SendPoint point) {
    if (point != Service::SendPoint::sending_recorded) return;
    auto recorded = find_transfer_by_idempotency(service_->store(), shop_.merchant.id, "order-1");
    ASSERT_TRUE(recorded && *recorded);
    const std::string id = (*recorded)->id;
    ASSERT_TRUE(clock_.wait_for_sleepers(1)) << "the lease's renewal";
    refresher.emplace(clock_, [&, id] { refreshed = refresh_transfer(*service_, shop_.merchant.id, id); });
    EXPECT_TRUE(refresher->waits(2)) << "the refresh did not wait for the lease";
    EXPECT_TRUE(event_types(id).empty());
    EXPECT_TRUE(reservation_states(id).empty());
  });
  node_.answer_results("gettxstatus", {tx_status_result("mempool_v21")});
  const WorkflowResult sent = send(till, kTVL);
  clock_.advance(std::chrono::seconds(1));  // the refresh's next try for the lease
  ASSERT_TRUE(refresher);
  refresher->ends(WalletLockTiming{}.deadline, "the refresh, once the creation let the lease go,");
  ASSERT_FALSE(sent.error) << sent.error->message();
  ASSERT_TRUE(sent.transfer);
  EXPECT_EQ(sent.transfer->state, "pending");

  ASSERT_TRUE(refreshed);
  EXPECT_FALSE(refreshed->error) << refreshed->error->message();
  EXPECT_EQ(node_.calls(std::string(kSendRaw)), 1);
  EXPECT_EQ(event_types(sent.transfer->id), (std::vector<std::string>{"transfer.created"}));
  EXPECT_EQ(reservation_states(sent.transfer->id), (std::vector<std::string>{"broadcasted"}));
}

}  // namespace
}  // namespace tarvel::merchant
