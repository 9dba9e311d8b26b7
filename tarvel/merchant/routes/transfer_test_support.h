#pragma once
// Tests only: the merchant service over a scripted node with a real wallet directory whose send
// builds claim and track outputs without proving, a registered merchant with a wallet record of
// that directory, and readers of the rows and events an outgoing transfer leaves behind; and, for
// the refresh, cancel and runtime pass tests, transfers stored in any state with real transactions
// of that wallet behind them.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "common/hex.h"
#include "tarvel/merchant/ids.h"
#include "tarvel/merchant/payments/journaled_send.h"
#include "tarvel/merchant/payments/preparation_workflow.h"
#include "tarvel/merchant/payments/split_payments.h"
#include "tarvel/merchant/routes/merchant_api_test_support.h"
#include "tarvel/merchant/service/events.h"
#include "tarvel/merchant/store/merchants.h"
#include "tarvel/merchant/store/split_plans.h"
#include "tarvel/merchant/store/transfers.h"
#include "tarvel/merchant/store/workflow_jobs.h"
#include "tarvel/wallet/fee/fee_test_support.h"
#include "tarvel/wallet/fee/ring_send.h"
#include "tarvel/wallet/send/journal.h"

namespace tarvel::merchant::testing {

inline constexpr std::uint64_t kTVL = 100'000'000;

// A node answer to "gettxstatus" at `location` ("" for a transaction it does not know).
inline std::string tx_status_result(std::string_view location, std::string_view reason = "") {
  const std::string state = location == "mempool_v21" ? "pending"
                            : location == "rejected"  ? "rejected"
                            : location.empty()        ? "not_found"
                                                      : "confirmed";
  return fmt::format(R"({{"state":"{}","location":"{}","txid":"","reason":"{}"}})", state, location, reason);
}

// A trigger that fails every write of the wallet's frozen marks, and with `state_too` of its journal's
// states, as a full disk or a damaged file would; the reads still work. allow_wallet_releases()
// takes it away.
inline void refuse_wallet_releases(const wallet::testing::WalletFixture& wallet, bool state_too = true) {
  SQLite::Database raw(wallet.open().database_path.string(), SQLite::OPEN_READWRITE);
  raw.exec(
      "CREATE TRIGGER refuse_unfreeze BEFORE UPDATE OF is_frozen ON outputs WHEN NEW.is_frozen = 0 BEGIN SELECT "
      "RAISE(ABORT, 'disk full'); END;");
  if (state_too) {
    raw.exec(
        "CREATE TRIGGER refuse_state BEFORE UPDATE OF state ON sent_transactions BEGIN SELECT RAISE(ABORT, "
        "'disk full'); END;");
  }
}
inline void allow_wallet_releases(const wallet::testing::WalletFixture& wallet) {
  SQLite::Database raw(wallet.open().database_path.string(), SQLite::OPEN_READWRITE);
  raw.exec("DROP TRIGGER IF EXISTS refuse_state; DROP TRIGGER refuse_unfreeze;");
}

class TransferHarness : public ApiHarness {
 protected:
  void SetUp() override {
    node_.answer_results("estimatefee", {wallet::testing::estimate_result(500)});
    node_.answer_results("sendrawmuroknativetransaction", {R"({"accepted":true,"state":"accepted","txid":"","wtxid":""})"});
    node_.answer_results("gettxstatus", {tx_status_result("mempool_v21")});
    node_.answer_results("getmuroknativeoutcount", {R"({"out_count":0,"tip_height":0,"best_blockhash":""})"});
    start(transfer_config());
    shop_ = register_shop();
  }

  Config transfer_config() {
    Config config = ApiHarness::config();
    config.rpc_url = node_.url();
    config.default_fee_safety = 1.0;
    return config;
  }

  void start(Config config) override {
    ApiHarness::start(std::move(config));
    service_->set_wallet_builds(ops_);
  }

  // A wallet directory with outputs of these amounts, and its record in the shop.
  WalletRecord add_wallet(const std::vector<std::uint64_t>& amounts) {
    fixtures_.push_back(std::make_unique<wallet::testing::WalletFixture>(amounts, /*v3=*/true));
    WalletRecord record{.id = new_id("wal"), .merchant_id = shop_.merchant.id, .label = "till",
                        .wallet_dir = fixtures_.back()->ref().dir.string(), .address = fixtures_.back()->address(),
                        .kind = "non_custodial", .state = "active", .created_at = clock_.now(),
                        .updated_at = clock_.now()};
    EXPECT_TRUE(create_wallet(service_->store(), record).has_value());
    return record;
  }
  const wallet::testing::WalletFixture& fixture(std::size_t i = 0) const { return *fixtures_.at(i); }
  // The gidxs of the outputs that the send `txid` (hex) of the wallet fixture(wallet) tracks as its
  // inputs, ascending: what the send froze, whichever of its equally good outputs the selection drew.
  std::vector<std::uint64_t> inputs_of(const std::string& txid, std::size_t wallet = 0) const {
    return fixture(wallet).open().store->list_tracked_rows(*rpcclient::parse_hex32(txid)).value();
  }
  // The files of a wallet add_wallet() made.
  const wallet::testing::WalletFixture& fixture_of(const WalletRecord& wallet) const {
    for (const auto& files : fixtures_) {
      if (files->ref().dir.string() == wallet.wallet_dir) return *files;
    }
    ADD_FAILURE() << "no files for wallet " << wallet.id;
    return *fixtures_.front();
  }

  // `count` confirmed journal entries in the wallet updated later than anything the test does, so
  // that the entries before them are not among the newest the wallet's sync refreshes.
  void add_newer_journal_entries(const WalletRecord& wallet, int count) {
    for (int n = 0; n < count; ++n) {
      wallet::SentTransaction newer;
      newer.txid.fill(static_cast<std::uint8_t>(n + 1));
      newer.recipient_address = wallet.address;
      newer.state = std::string(wallet::kSentStateConfirmed);
      newer.updated_at = clock_.now().unix_seconds() + 86'400 + n;
      ASSERT_TRUE(wallet::record_sent_murok_native(fixture_of(wallet).ref().dir, newer));
    }
  }

  // Answers the next calls of `method` with these results in turn (the last one repeating), after
  // the calls already made.
  void answer_next(const std::string& method, const std::vector<std::string>& results) {
    std::vector<std::string> script(static_cast<std::size_t>(node_.calls(method)), "null");
    script.insert(script.end(), results.begin(), results.end());
    node_.answer_results(method, script);
  }

  std::optional<Transfer> stored(const std::string& id) {
    auto transfer = get_transfer(service_->store(), id);
    EXPECT_TRUE(transfer.has_value());
    return transfer ? *transfer : std::nullopt;
  }

  // The types of the events about `object_id`, oldest first, but for what a test wrote as a
  // transfer's past (OpenTransferHarness::put): what the code under test emitted.
  std::vector<std::string> event_types(const std::string& object_id) {
    SQLite::Statement query(raw(), "SELECT type FROM events WHERE object_id = ?1 AND rowid > ?2 ORDER BY rowid");
    query.bind(1, object_id);
    const auto past = past_events_.find(object_id);
    query.bind(2, past == past_events_.end() ? std::int64_t{0} : past->second);
    std::vector<std::string> types;
    while (query.executeStep()) types.push_back(query.getColumn(0).getString());
    return types;
  }

  // The reservation states of a transfer, in insertion order.
  std::vector<std::string> reservation_states(const std::string& transfer_id) {
    SQLite::Statement query(raw(), "SELECT state FROM input_reservations WHERE transfer_id = ? ORDER BY rowid");
    query.bind(1, transfer_id);
    std::vector<std::string> states;
    while (query.executeStep()) states.push_back(query.getColumn(0).getString());
    return states;
  }
  std::int64_t count(const std::string& sql) { return raw().execAndGet(sql).getInt64(); }

  // A trigger that fails every update of a transfer's row, as a full disk would; the reads still
  // work. allow_transfer_updates() takes it away.
  void refuse_transfer_updates() {
    raw().exec(
        "CREATE TRIGGER refuse_transfer_update BEFORE UPDATE ON transfers BEGIN SELECT RAISE(ABORT, 'disk is full'); "
        "END");
  }
  void allow_transfer_updates() { raw().exec("DROP TRIGGER refuse_transfer_update"); }

  wallet::testing::ScriptedNode node_;
  wallet::testing::ClaimingBuilds builds_;
  wallet::WalletBuilds ops_ = builds_.ops();
  Registered shop_;
  std::vector<std::unique_ptr<wallet::testing::WalletFixture>> fixtures_;
  std::map<std::string, std::int64_t> past_events_;  // by object: the last event row of its written past
};

// A transfer harness with one wallet of eight outputs of 10 TVL (`record_`), and transfers of it
// stored in any state.
class OpenTransferHarness : public TransferHarness {
 protected:
  void SetUp() override {
    TransferHarness::SetUp();
    record_ = add_wallet(std::vector<std::uint64_t>(8, 10 * kTVL));
  }

  // A transaction of 1 TVL from the wallet, built (its input frozen), journaled under `key` and
  // handed to the node; its txid.
  std::string send(std::string_view key) { return send_from(record_, key); }
  // The same from the wallet of `from`.
  std::string send_from(const WalletRecord& from, std::string_view key) {
    const wallet::WalletRef ref = service_->wallet_ref(from);
    auto built = wallet::build_ring_send(service_->rpc(), service_->wallet_builds(), ref,
                                         {.to_address = from.address, .amount = kTVL, .fee = 1000, .safety = 1.0});
    EXPECT_TRUE(built.has_value());
    if (!built) return "";
    EXPECT_TRUE(send_journaled(*service_, ref,
                               {.txid = built->txid,
                                .raw_hex = built->raw_hex,
                                .recipient = from.address,
                                .amount = kTVL,
                                .fee = built->fee,
                                .idempotency_key = key,
                                .build_status = "local-build"})
                    .has_value());
    return common::to_hex(built->txid);
  }

  // A transfer stored in `state`, created `age` ago, with `txid` (empty: none). One "sending" with a
  // txid is put as a creation that ran to its end leaves it when its broadcast's outcome is unknown:
  // announced as created (its past, not among event_types).
  Transfer put(std::string_view state, std::string txid = "", common::Duration age = common::Duration::zero()) {
    return put_on(record_, {.state = state, .txid = std::move(txid), .age = age});
  }
  // A transfer as put() stores one, of `wallet`, with the node's last word and the amount given.
  struct Stored {
    std::string_view state;
    std::string txid{};
    common::Duration age = common::Duration::zero();
    std::string_view last_status{};
    std::string_view last_error{};
    std::uint64_t amount = kTVL;
  };
  Transfer put_on(const WalletRecord& wallet, Stored stored) {
    Transfer t{.id = new_id("tr"),
               .merchant_id = shop_.merchant.id,
               .wallet_id = wallet.id,
               .to_address = wallet.address,
               .amount = stored.amount,
               .fee_mode = "manual",
               .fee_safety = 1.0,
               .txid = std::move(stored.txid),
               .state = std::string(stored.state),
               .last_status = std::string(stored.last_status),
               .last_error = std::string(stored.last_error),
               .created_at = clock_.now() - stored.age,
               .updated_at = clock_.now() - stored.age};
    EXPECT_TRUE(create_transfer(service_->store(), t).has_value());
    if (t.state == "sending" && !t.txid.empty()) {
      EXPECT_TRUE(emit_transfer_event(service_->store(), "transfer.created", t).has_value());
      past_events_[t.id] = count("SELECT MAX(rowid) FROM events");
    }
    return t;
  }

  // A "preparing" transfer whose preparation job names `stage_txid` as its last stage, sent now.
  Transfer preparing(const std::string& stage_txid) {
    Transfer t = put("preparing");
    const PreparationWorkflow workflow{.version = std::string(kTransferWorkflowVersion),
                                       .final_to_address = record_.address, .final_amount = kTVL, .stage = 1,
                                       .last_preparation_txid = stage_txid,
                                       .last_preparation_sent_at = clock_.now().unix_seconds()};
    EXPECT_TRUE(
        record_preparation_job(service_->store(), {.merchant_id = t.merchant_id,
                                                   .wallet_id = t.wallet_id,
                                                   .transfer_id = t.id,
                                                   .state = "preparing",
                                                   .last_txid = stage_txid,
                                                   .workflow_json = encode_preparation_workflow(workflow).value()}));
    return t;
  }

  // The split group of three children (3,000, 3,000 and 1,500 TVL) of `parent`, the first `sent`
  // broadcast with a real transaction each and the rest never sent; its id.
  std::string split_parent(const Transfer& parent, int sent) {
    const std::uint64_t amount = 7'500 * kTVL;
    const std::string group =
        record_transfer_split_plan(service_->store(), shop_.merchant.id, parent.id, amount,
                                   split_payment_chunks(amount))
            .value();
    for (int n = 1; n <= sent; ++n) {
      EXPECT_TRUE(update_split_child_by_sequence(service_->store(), group, n, send(fmt::format("split:{}", n)),
                                                 "pending", 1000, "")
                      .has_value());
    }
    return group;
  }

  // A split parent a stop cut short: "preparing" without a workflow, child 1 of 3 broadcast (and
  // mined, as the node will answer from now on), child 2 caught between its start and its send,
  // child 3 never started.
  Transfer interrupted_split() {
    const Transfer parent = put("preparing");
    const std::string group = split_parent(parent, 1);
    EXPECT_TRUE(update_split_child_by_sequence(service_->store(), group, 2, "split_lost", "sending", 0, "").has_value());
    answer_next("gettxstatus", {tx_status_result("chain")});
    return parent;
  }
  // What the parent of interrupted_split() fails with once settled.
  static constexpr std::string_view kInterruptedSplitError =
      "split payment incomplete: paid 3000 TVL of 7500 TVL (child 1/3); child 2/3 was never sent; child 3/3 was "
      "never sent";

  // Reserves the inputs of the transfer's transaction for it in its wallet (`record_` by default),
  // as its creation does.
  void reserve_inputs_of(const Transfer& t, const WalletRecord* wallet = nullptr) {
    EXPECT_TRUE(reserve_transfer_inputs(*service_, wallet != nullptr ? wallet : &record_, t.id, "att_" + t.id,
                                        kInputReservationLifetime, *rpcclient::parse_hex32(t.txid))
                    .has_value());
  }

  std::optional<wallet::SentTransaction> journal(std::string_view key) {
    auto entry = wallet::find_sent_murok_native_by_idempotency_key(fixture().ref().dir, key);
    EXPECT_TRUE(entry.has_value());
    return entry ? *entry : std::nullopt;
  }

  std::size_t tracked_inputs(const std::string& txid) {
    return fixture().open().store->list_tracked_inputs(*rpcclient::parse_hex32(txid)).value().size();
  }

  WalletRecord record_;
};

}  // namespace tarvel::merchant::testing
