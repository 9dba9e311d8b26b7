#include "tarvel/merchant/payments/runtime_pass.h"

#include <filesystem>
#include <thread>

#include <fmt/ranges.h>
#include <gmock/gmock.h>

#include "common/clock_test_support.h"
#include "common/expected_test_support.h"
#include "tarvel/merchant/payments/payment_intents.h"
#include "tarvel/merchant/payments/wallet_status.h"
#include "tarvel/merchant/routes/transfer_test_support.h"
#include "tarvel/merchant/store/api_key_rotations.h"
#include "tarvel/merchant/store/payment_intents.h"
#include "tarvel/merchant/store/rate_limits.h"

namespace tarvel::merchant {
namespace {

using namespace std::chrono_literals;
using testing::kTVL;
using testing::tx_status_result;

// Runs one pass and reads back what it recorded; no pass ever counts an event.
RuntimeState run_pass(Service& service) {
  process_runtime_pass(service);
  RuntimeState state = service.snapshot_runtime();
  EXPECT_EQ(state.events_emitted, 0);
  return state;
}

class RuntimePassWithoutMerchants : public testing::ServiceTest {};

TEST_F(RuntimePassWithoutMerchants, StoresZeroCountsNoErrorAndThePassTime) {
  EXPECT_TRUE(service_->snapshot_runtime().last_pass_at.is_zero());
  service_->record_runtime({.last_error = "an earlier error", .wallets_synced = 3});
  const RuntimeState state = run_pass(*service_);
  EXPECT_EQ(state.last_pass_at, clock_.now());
  EXPECT_EQ(state.last_error, "");
  EXPECT_EQ(state.wallets_synced, 0);
  EXPECT_EQ(state.intents_refreshed, 0);
  EXPECT_EQ(state.transfers_refreshed, 0);
}

class RuntimePass : public testing::OpenTransferHarness {
 protected:
  RuntimeState pass() { return run_pass(*service_); }

  // A record of a wallet whose keys the client holds: a folder without "ringwallet.json".
  WalletRecord client_held(std::string kind) {
    WalletRecord record{.id = new_id("wal"), .merchant_id = shop_.merchant.id, .label = "counter",
                        .wallet_dir = (temp_.path() / "wallets" / new_id("dir")).string(), .address = "tvlr1held",
                        .kind = std::move(kind), .state = "waiting_for_unlock", .created_at = clock_.now(),
                        .updated_at = clock_.now()};
    std::filesystem::create_directories(record.wallet_dir);
    EXPECT_TRUE(create_wallet(service_->store(), record).has_value());
    return record;
  }

  // The leases of `kind` taken on the wallet (every lease taken leaves a job row).
  std::int64_t leases(const std::string& wallet_id, std::string_view kind) {
    return count(fmt::format("SELECT COUNT(1) FROM wallet_jobs WHERE wallet_id = '{}' AND kind = '{}'", wallet_id, kind));
  }
};

// The holds and counters that have lapsed go before anything else, even in a pass that cannot list
// the merchants; that pass stores the listing's error with zero counts, and the next clean one
// clears it.
TEST_F(RuntimePass, ExpiriesComeFirstAndAFailedMerchantListIsReportedUntilAPassSucceeds) {
  ASSERT_TRUE(take_rate_limit_token(service_->store(), "ended", 5, 60s));
  clock_.advance(61s);
  ASSERT_TRUE(take_rate_limit_token(service_->store(), "running", 5, 60s));
  const std::int64_t now = clock_.now().unix_seconds();
  raw().exec(fmt::format(
      "INSERT INTO input_reservations (reservation_id, wallet_id, transfer_id, gidx, state, expires_at, created_at, "
      "updated_at) VALUES ('res_lapsed', 'w', 't', 1, 'reserved', {0} - 1, {0}, {0}), "
      "('res_running', 'w', 't', 2, 'reserved', {0} + 60, {0}, {0}), "
      "('res_sent', 'w', 't', 3, 'broadcasted', {0} - 1, {0}, {0}), "
      "('res_unbounded', 'w', 't', 4, 'reserved', 0, {0}, {0})",
      now));
  const std::int64_t kept_from = now - std::chrono::duration_cast<std::chrono::seconds>(kAPIKeyUsageRetention).count();
  raw().exec(fmt::format("INSERT INTO api_key_usage_counters (api_key_id, window_start, count) VALUES "
                         "('key_a', {} - 60, 4), ('key_a', {}, 2)",
                         kept_from, kept_from));
  const std::string key_id = raw().execAndGet("SELECT id FROM api_keys").getString();
  ASSERT_TRUE(record_api_key_rotation(service_->store(), key_id, "key_new", clock_.now() - 1s).has_value());

  raw().exec("ALTER TABLE merchants RENAME TO merchants_aside");
  const auto listing = list_merchants(service_->store());
  ASSERT_FALSE(listing.has_value());
  const RuntimeState failed = pass();
  EXPECT_EQ(failed.last_error, listing.error().message());
  EXPECT_EQ(failed.last_pass_at, clock_.now());
  EXPECT_EQ(failed.wallets_synced + failed.intents_refreshed + failed.transfers_refreshed, 0);

  EXPECT_EQ(count("SELECT COUNT(1) FROM rate_limit_buckets WHERE bucket_key = 'ended'"), 0);
  EXPECT_EQ(count("SELECT COUNT(1) FROM rate_limit_buckets WHERE bucket_key = 'running'"), 1);
  EXPECT_EQ(raw().execAndGet("SELECT group_concat(state) FROM (SELECT state FROM input_reservations ORDER BY "
                             "reservation_id)")
                .getString(),
            "expired,reserved,broadcasted,reserved");  // lapsed, running, sent, unbounded
  EXPECT_EQ(raw().execAndGet("SELECT group_concat(window_start) FROM api_key_usage_counters").getString(),
            std::to_string(kept_from));
  EXPECT_EQ(raw().execAndGet(fmt::format("SELECT state FROM api_keys WHERE id = '{}'", key_id)).getString(),
            "revoked");

  raw().exec("ALTER TABLE merchants_aside RENAME TO merchants");
  clock_.advance(10s);
  const RuntimeState clean = pass();
  EXPECT_EQ(clean.last_error, "");
  EXPECT_EQ(clean.last_pass_at, clock_.now());
  EXPECT_EQ(clean.wallets_synced, 1);
}

// Every wallet that is not deleted is synced, a client-held one too (it only waits for its keys);
// of these, only a "payment_intent" wallet is offered maintenance, on every pass.
TEST_F(RuntimePass, WalletsAreSyncedAndReceivingWalletsOfferedMaintenanceEveryPass) {
  const WalletRecord receiving = client_held("payment_intent");
  const WalletRecord counter = client_held("non_custodial");
  const WalletRecord deleted = client_held("payment_intent");
  ASSERT_TRUE(delete_wallet(service_->store(), shop_.merchant.id, deleted.id).has_value());

  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    const RuntimeState state = pass();
    EXPECT_EQ(state.last_error, "");
    EXPECT_EQ(state.wallets_synced, 3);  // with record_, whose files are here
    EXPECT_EQ(leases(receiving.id, "maintenance-prepare"), n);
    EXPECT_EQ(leases(counter.id, "maintenance-prepare"), 0);
    EXPECT_EQ(leases(record_.id, "maintenance-prepare"), 0);
    EXPECT_EQ(leases(deleted.id, "maintenance-prepare"), 0);
  }
  EXPECT_EQ(event_types(receiving.id), (std::vector<std::string>{"wallet.status_changed"}));
  EXPECT_TRUE(event_types(deleted.id).empty());
}

// A wallet that cannot be synced is neither counted nor offered maintenance; its error is the
// pass's, and the pass goes on with the rest.
TEST_F(RuntimePass, AFailedSyncIsKeptAndThePassGoesOn) {
  const WalletRecord receiving = client_held("payment_intent");
  node_.answer_bodies("getmuroknativeoutcount", {wallet::testing::ScriptedNode::refusal("node is starting")});
  record_.kind = "payment_intent";
  raw().exec(fmt::format("UPDATE wallets SET kind = 'payment_intent' WHERE id = '{}'", record_.id));
  const std::string expected = common::testing::error_of(sync_wallet_record(*service_, &record_, true).result).message();
  const Transfer pending = put("pending", send("paid"));

  const RuntimeState state = pass();
  EXPECT_EQ(state.last_error, expected);
  EXPECT_EQ(state.wallets_synced, 1);
  EXPECT_EQ(state.transfers_refreshed, 1);
  EXPECT_EQ(leases(record_.id, "maintenance-prepare"), 0);
  EXPECT_EQ(leases(receiving.id, "maintenance-prepare"), 1);
  EXPECT_EQ(stored(pending.id)->last_status, "mempool_v21");
}

// Intents that are "confirmed" or "expired" are left alone; every other one is refreshed on every
// pass.
TEST_F(RuntimePass, OnlyOpenPaymentIntentsAreRefreshed) {
  const WalletRecord receiving = client_held("payment_intent");
  const struct {
    std::string_view state;
    bool refreshed;
  } cases[] = {{"awaiting_payment", true}, {"confirmed", false}, {"expired", false}, {"pending", true}};
  std::int64_t open = 0;
  for (const auto& c : cases) {
    const PaymentIntent intent{.id = new_id("pi"), .merchant_id = shop_.merchant.id, .wallet_id = receiving.id,
                               .address = receiving.address, .amount = 5 * kTVL, .currency = "TVL",
                               .state = std::string(c.state), .created_at = clock_.now(), .updated_at = clock_.now()};
    ASSERT_TRUE(create_payment_intent(service_->store(), intent).has_value());
    open += c.refreshed ? 1 : 0;
  }
  for (int n = 1; n <= 2; ++n) {
    const RuntimeState state = pass();
    EXPECT_EQ(state.last_error, "");
    EXPECT_EQ(state.intents_refreshed, open);
  }
  // A refresh that would be tried fails on a missing wallet: the closed intents are never tried.
  raw().exec("UPDATE payment_intents SET wallet_id = 'wal_gone'");
  raw().exec("DELETE FROM payment_intents WHERE state NOT IN ('confirmed', 'expired')");
  const RuntimeState closed_only = pass();
  EXPECT_EQ(closed_only.last_error, "");
  EXPECT_EQ(closed_only.intents_refreshed, 0);
}

// The refresh that confirms a transfer syncs its wallet once more in the same pass; from then on the
// transfer is final and no longer refreshed.
TEST_F(RuntimePass, ATransferThatConfirmsHasItsWalletSyncedOnceMore) {
  const Transfer t = put("pending", send("paid"));
  const auto syncs = [&] { return node_.calls("getmuroknativeoutcount"); };

  int before = syncs();
  const RuntimeState waiting = pass();
  const int one_sync = syncs() - before;
  ASSERT_GT(one_sync, 0);
  EXPECT_EQ(waiting.transfers_refreshed, 1);
  EXPECT_EQ(stored(t.id)->state, "pending");

  answer_next("gettxstatus", {tx_status_result("chain")});
  before = syncs();
  const RuntimeState confirming = pass();
  EXPECT_EQ(syncs() - before, 2 * one_sync);
  EXPECT_EQ(confirming.transfers_refreshed, 1);
  EXPECT_EQ(confirming.last_error, "");
  EXPECT_EQ(stored(t.id)->state, "confirmed");
  EXPECT_EQ(event_types(t.id), (std::vector<std::string>{"transfer.confirmed"}));

  before = syncs();
  EXPECT_EQ(pass().transfers_refreshed, 0);
  EXPECT_EQ(syncs() - before, one_sync);
}

// A "sending" transfer whose transaction the node never saw, and whose re-send it cannot place (an
// input spent by another transaction in its pool), is dropped two hours after its creation like a
// pending one, which frees its input; a younger one waits.
TEST_F(RuntimePass, SendingTransfersTheNodeNeverSawAreDroppedAtTwoHours) {
  const Transfer lost = put("sending", send("lost"), 2h);
  const Transfer young = put("sending", send("young"), 2h - 1min);
  answer_next("gettxstatus", {tx_status_result("not_found")});
  node_.answer_bodies("sendrawmuroknativetransaction",
                      {wallet::testing::ScriptedNode::refusal("key_image_mempool_conflict")});

  const RuntimeState state = pass();
  EXPECT_EQ(state.last_error, "");
  EXPECT_EQ(state.transfers_refreshed, 2);
  EXPECT_EQ(stored(lost.id)->state, "failed");
  EXPECT_EQ(stored(lost.id)->last_status, "expired_dropped");
  EXPECT_EQ(stored(lost.id)->last_error, kDroppedTxReason);
  EXPECT_EQ(stored(young.id)->state, "sending");
  EXPECT_EQ(fixture().frozen_gidxs().size(), 1u) << "only the young transaction's input stays frozen";
}

// A split cut short by a stop leaves its parent "preparing" with no workflow; the pass settles it
// through its children inside the wallet's lease instead of failing on it every time.
TEST_F(RuntimePass, AnInterruptedSplitParentSettles) {
  const Transfer parent = interrupted_split();

  const RuntimeState state = pass();
  EXPECT_EQ(state.last_error, "");
  EXPECT_EQ(state.transfers_refreshed, 1);
  const Transfer after = *stored(parent.id);
  EXPECT_EQ(after.state, "failed");
  EXPECT_EQ(after.last_error, kInterruptedSplitError);
  EXPECT_EQ(event_types(parent.id), (std::vector<std::string>{"transfer.failed"}));
  EXPECT_EQ(leases(record_.id, "runtime-prepare-advance"), 1);
  EXPECT_EQ(leases(record_.id, "split-refresh"), 0) << "the lease was asked for twice";

  EXPECT_EQ(pass().transfers_refreshed, 0);
}

// The operator is told, once each, of what stops and outages leave: the claim of a send that
// stopped before recording it freed by the sync, a transfer still "sending" ten minutes on (and the
// re-send of its transaction, which the node refused), the node lost and then found again.
TEST_F(RuntimePass, TheOperatorIsToldOfStopsAndOutages) {
  {
    // A claim made ten minutes ago by a process of an earlier boot, for a send it never recorded.
    SQLite::Database wallet_db((fixture().ref().dir / "ringwallet.sqlite").string(), SQLite::OPEN_READWRITE);
    wallet_db.exec(fmt::format("UPDATE outputs SET is_frozen = 1, frozen_at = {}, frozen_by = "
                               "'00000000-0000-0000-0000-000000000000/4242/1' WHERE gidx = 3",
                               clock_.now().unix_seconds() - 600));
  }
  const Transfer overdue = put("sending", send("overdue"), 10min + 1s);
  const std::vector<std::uint64_t> overdue_input = inputs_of(overdue.txid);
  ASSERT_EQ(overdue_input.size(), 1u);
  answer_next("gettxstatus", {tx_status_result("not_found")});
  node_.answer_bodies("sendrawmuroknativetransaction",
                      {wallet::testing::ScriptedNode::refusal("key_image_mempool_conflict")});
  // As a node does, it answers with its record of the refusal from then on.
  node_.answer_results_once_called("sendrawmuroknativetransaction", "gettxstatus",
                                   {tx_status_result("rejected", "key_image_mempool_conflict")});
  node_.lose("getblockcount");
  pass();
  node_.answer_again("getblockcount");
  pass();
  pass();

  std::vector<std::string> told;
  for (const std::string& line : log_lines_) {
    if (line.find("merchant node") != std::string::npos || line.find("merchant wallet ") != std::string::npos ||
        line.find("merchant transfer") != std::string::npos) {
      told.push_back(line);
    }
  }
  ASSERT_EQ(told.size(), 5u) << fmt::format("{}", fmt::join(told, ""));
  EXPECT_TRUE(told[0].starts_with("[WARN] merchant node: unreachable: ")) << told[0];
  EXPECT_EQ(told[1], fmt::format("merchant wallet {}: released frozen output gidx=3: the send that claimed it stopped "
                                 "before recording it\n",
                                 record_.id));
  EXPECT_TRUE(told[2].starts_with(
      fmt::format("merchant transfer {}: sent txid {} again: the node refused it: ", overdue.id, overdue.txid)))
      << told[2];
  EXPECT_EQ(told[3], fmt::format("[WARN] merchant transfer {}: sending for 10m1s (txid {}, last status \"rejected\"): "
                                 "the node has not reported it in its pool or a block\n",
                                 overdue.id, overdue.txid));
  EXPECT_EQ(told[4], "merchant node: reachable again\n");
  EXPECT_EQ(fixture().frozen_gidxs(), overdue_input) << "only the overdue send's input stays frozen";
}

// A send whose process crashed after its inputs were reserved and before its journal entry was
// written, more than ten minutes ago: the pass's sync keeps its claim while the reservation of
// its transfer lives (its transaction may still go out), so that no next payout picks the output
// and meets the reservation; once the transfer is final, the claim is freed.
TEST_F(RuntimePass, ACrashedSendsClaimStaysWhileItsTransferHoldsTheReservation) {
  const wallet::WalletRef ref = service_->wallet_ref(record_);
  auto built = wallet::build_ring_send(service_->rpc(), service_->wallet_builds(), ref,
                                       {.to_address = record_.address, .amount = kTVL, .fee = 1000, .safety = 1.0});
  ASSERT_TRUE(built.has_value());
  const Transfer stopped = put("sending", common::to_hex(built->txid), 11min);
  reserve_inputs_of(stopped);
  const std::vector<std::uint64_t> claimed = fixture().frozen_gidxs();
  ASSERT_EQ(claimed.size(), 1u);
  {
    // The claim is the dead sender's, eleven minutes old.
    SQLite::Database wallet_db((fixture().ref().dir / "ringwallet.sqlite").string(), SQLite::OPEN_READWRITE);
    wallet_db.exec(
        fmt::format("UPDATE outputs SET frozen_at = {}, frozen_by = "
                    "'00000000-0000-0000-0000-000000000000/4242/1' WHERE gidx = {}",
                    clock_.now().unix_seconds() - 660, claimed[0]));
  }
  // The node cannot say where the transaction is, so nothing else moves the transfer.
  node_.answer_bodies("gettxstatus", {wallet::testing::ScriptedNode::refusal("node busy")});

  pass();
  EXPECT_EQ(fixture().frozen_gidxs(), claimed);
  EXPECT_EQ(stored(stopped.id)->state, "sending");

  ASSERT_TRUE(update_transfer_status(service_->store(), stopped.id, {.state = "failed"}));
  pass();
  EXPECT_TRUE(fixture().frozen_gidxs().empty());
}

// A wallet file that cannot be checked (here a link to itself, which fails even as root) is no answer
// about the wallet: a two-hour-old payout the node lost is neither dropped nor sent, a line says why,
// the sync reports an error and no "wallet.status_changed" (the wallet is not taken for one whose
// keys the client holds), an open payment intent of the wallet is not refreshed (its credits are not
// read as zero: a refresh that reaches them says so on a line and fails), the journal's repair is
// skipped with a line, and once the file can be checked the payout is sent again. A missing wallet
// file is a wallet merchantd does not hold: the payout is dropped at two hours as ever, and the intent
// refreshed.
TEST_F(RuntimePass, AnUncheckableWalletFileDropsNothingAndAMissingOneIsClientHeld) {
  const std::filesystem::path file = fixture().ref().dir / "ringwallet.json";
  const std::filesystem::path aside = fixture().ref().dir / "ringwallet.json.aside";
  const auto status_events = [&] {
    return count("SELECT COUNT(1) FROM events WHERE type = 'wallet.status_changed' AND object_id = '" + record_.id +
                 "'");
  };
  // More than the wallet received: it stays open.
  const PaymentIntent intent{.id = new_id("pi"),
                             .merchant_id = shop_.merchant.id,
                             .wallet_id = record_.id,
                             .address = record_.address,
                             .amount = 1'000 * kTVL,
                             .currency = "TVL",
                             .state = "awaiting_payment",
                             .created_at = clock_.now(),
                             .updated_at = clock_.now()};
  ASSERT_TRUE(create_payment_intent(service_->store(), intent).has_value());
  for (const bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "missing" : "cannot be checked");
    const Transfer t = put("pending", send(new_id("key")), kTransferDropAge);
    reserve_inputs_of(t);
    const WalletSyncOutcome synced = sync_wallet_record(*service_, &record_, /*refresh_sent=*/true);
    ASSERT_TRUE(synced.result);
    pass();  // the wallet's status as it stands is reported
    answer_next("gettxstatus", {tx_status_result("not_found")});
    node_.answer_results("sendrawmuroknativetransaction", {R"({"accepted":true,"state":"accepted"})"});
    const int sent_before = node_.calls("sendrawmuroknativetransaction");
    const std::int64_t events_before = status_events();
    const std::size_t lines_before = log_lines_.size();
    const PaymentIntent intent_before = get_payment_intent(service_->store(), intent.id).value().value();
    // Whether a line written since the pass began holds `text`.
    const auto said = [&](const std::string& text) {
      return std::any_of(log_lines_.begin() + static_cast<std::ptrdiff_t>(lines_before), log_lines_.end(),
                         [&](const std::string& line) { return line.contains(text); });
    };

    std::filesystem::rename(file, aside);
    if (!missing) std::filesystem::create_symlink(file.filename(), file);
    const RuntimeState state = pass();
    // A refresh of the intent as the pass makes it for a wallet its sync read, the file not checkable
    // by the time the credits are read.
    const auto refreshed = refresh_payment_intent(*service_, shop_.merchant.id, intent.id, &synced.status);
    std::filesystem::remove(file);
    std::filesystem::rename(aside, file);
    if (missing) {
      EXPECT_EQ(stored(t.id)->state, "failed");
      EXPECT_EQ(stored(t.id)->last_status, "expired_dropped");
      EXPECT_EQ(node_.calls("sendrawmuroknativetransaction"), sent_before);
      EXPECT_EQ(state.intents_refreshed, 1);
      EXPECT_TRUE(refreshed.has_value());
      continue;
    }
    EXPECT_THAT(state.last_error, ::testing::HasSubstr("wallet files cannot be checked: "));
    EXPECT_EQ(stored(t.id)->state, "pending");
    EXPECT_EQ(node_.calls("sendrawmuroknativetransaction"), sent_before);
    EXPECT_EQ(status_events(), events_before);
    EXPECT_TRUE(
        said("merchant transfer " + t.id + ": txid " + t.txid +
             ": not sent again this pass, the wallet's journal is not usable: wallet files cannot be checked: "))
        << fmt::format("{}", fmt::join(log_lines_, ""));
    EXPECT_TRUE(said("[WARN] merchant wallet " + record_.id +
                     ": journal not repaired this pass: wallet files cannot be checked: "));
    EXPECT_EQ(state.intents_refreshed, 0);
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_THAT(refreshed.error().message(), ::testing::StartsWith("wallet files cannot be checked: "));
    EXPECT_TRUE(said("[WARN] merchant payment intent " + intent.id +
                     ": credits not read this pass: " + refreshed.error().message()));
    const PaymentIntent unread = get_payment_intent(service_->store(), intent.id).value().value();
    EXPECT_EQ(unread.state, intent_before.state);
    EXPECT_EQ(unread.credited_amount, intent_before.credited_amount);
    EXPECT_EQ(unread.updated_at, intent_before.updated_at);

    node_.answer_results_once_called("sendrawmuroknativetransaction", "gettxstatus", {tx_status_result("mempool_v21")});
    pass();
    EXPECT_EQ(node_.calls("sendrawmuroknativetransaction"), sent_before + 1);
    EXPECT_EQ(stored(t.id)->state, "pending");
    EXPECT_EQ(stored(t.id)->last_status, "mempool_v21");
    EXPECT_EQ(status_events(), events_before);
  }
}

// A pass asked to stop ends without recording: the state stays that of the last whole pass.
TEST_F(RuntimePass, AStoppedPassRecordsNothing) {
  const RuntimeState whole = pass();
  const Transfer t = put("pending", send("paid"), 3h);
  answer_next("gettxstatus", {tx_status_result("not_found")});
  clock_.advance(10s);
  std::stop_source stopping;
  stopping.request_stop();
  process_runtime_pass(*service_, stopping.get_token());
  const RuntimeState after = service_->snapshot_runtime();
  EXPECT_EQ(after.last_pass_at, whole.last_pass_at);
  EXPECT_EQ(after.wallets_synced, whole.wallets_synced);
  EXPECT_EQ(stored(t.id)->state, "pending");
}

// A preparing transfer whose wallet another holder keeps past the lease's wait is not advanced:
// the lease's error is the pass's, and the next pass, with the wallet free, advances it.
TEST_F(RuntimePass, AWalletHeldPastTheLeaseWaitFailsThePreparationStep) {
  const Transfer t = preparing(send("stage"));
  const std::int64_t now = clock_.now().unix_seconds();
  raw().exec(fmt::format("INSERT INTO wallet_locks (wallet_id, lock_id, owner, expires_at, created_at, updated_at) "
                         "VALUES ('{}', 'wlock_elsewhere', 'pid:1:wjob_elsewhere', {}, {}, {})",
                         record_.id, now + 3600, now, now));
  const common::Time pass_time = clock_.now();

  std::optional<RuntimeState> held;
  {
    common::testing::ClockedCall runner(clock_, [&] { held = pass(); });
    EXPECT_TRUE(runner.waits()) << "the pass did not wait for the wallet's lease";
    clock_.advance(WalletLockTiming{}.deadline + 1s);
    runner.ends(1h, "the pass, past the lease's wait (did it ask for the lease again?),");
  }
  ASSERT_TRUE(held);
  EXPECT_EQ(held->last_error, fmt::format("wallet {} is busy with active workflow lock wlock_elsewhere", record_.id));
  EXPECT_EQ(held->last_pass_at, pass_time);
  EXPECT_EQ(held->transfers_refreshed, 0);
  EXPECT_EQ(held->wallets_synced, 1);
  EXPECT_EQ(leases(record_.id, "runtime-prepare-advance"), 0);
  EXPECT_EQ(stored(t.id)->state, "preparing");

  raw().exec("DELETE FROM wallet_locks");
  const RuntimeState free = pass();
  EXPECT_EQ(free.last_error, "");
  EXPECT_EQ(free.transfers_refreshed, 1);
  EXPECT_EQ(leases(record_.id, "runtime-prepare-advance"), 1);
}

}  // namespace
}  // namespace tarvel::merchant
