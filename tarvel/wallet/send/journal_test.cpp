#include "tarvel/wallet/send/journal.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <boost/json.hpp>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "common/http_server.h"
#include "common/patience_test_support.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/wallet/builder/builder_test_support.h"
#include "tarvel/wallet/send/send_test_support.h"

namespace tarvel::wallet {
namespace {

using namespace std::chrono_literals;
using common::testing::error_of;

// A node on loopback that answers "gettxstatus" from a table of results by txid, fails the call for
// any other txid, and counts the questions per txid.
class StatusNode {
 public:
  StatusNode() {
    auto server = common::http::Server::start({}, [this](common::http::Exchange& exchange) {
      const std::string body = exchange.read_body(1 << 16).value_or("");
      const std::string txid = std::string(boost::json::parse(body).at("params").at(0).as_string());
      std::string answer = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"node busy"}})";
      {
        std::lock_guard lock(mutex_);
        ++asked_[txid];
        if (auto it = results_.find(txid); it != results_.end()) {
          answer = R"({"jsonrpc":"2.0","id":1,"result":)" + it->second + "}";
        }
      }
      (void)exchange.respond({.body = answer});
    });
    EXPECT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    client_.emplace("http://127.0.0.1:" + std::to_string(server_->port()), "", common::testing::kPatience);
  }

  void reports(const Hash32& txid, std::string_view location, std::string_view extra = "") {
    std::lock_guard lock(mutex_);
    results_[common::to_hex(txid)] = fmt::format(R"({{"state":"x","location":"{}"{}}})", location, extra);
  }
  int asked(const Hash32& txid) const {
    std::lock_guard lock(mutex_);
    const auto it = asked_.find(common::to_hex(txid));
    return it == asked_.end() ? 0 : it->second;
  }
  const rpcclient::Client* client() const { return &*client_; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> results_;
  std::map<std::string, int> asked_;
  std::unique_ptr<common::http::Server> server_;
  std::optional<rpcclient::Client> client_;
};

// A wallet on a fake clock with owned outputs 10, 11 and 12, and a node to ask.
class Journal : public ::testing::Test {
 protected:
  Journal() {
    wallet_.put({testing::v3_output(10, 100), testing::v3_output(11, 200), testing::v3_output(12, 300)});
  }

  // A journal entry in `state` made at `created_at` that spends `inputs`, which it froze.
  Hash32 sent(std::uint8_t id, std::string_view state, std::vector<std::uint64_t> inputs, std::int64_t created_at = 0) {
    const Hash32 txid{id, 0x5E};
    SentTransaction entry;
    entry.txid = txid;
    entry.sent_amount = 50;
    entry.fee = 5;
    entry.state = state;
    entry.created_at = created_at;
    EXPECT_TRUE(record_sent_murok_native(wallet_.path(), entry, wallet_.options()));
    OpenedWallet opened = wallet_.open();
    std::vector<OwnedOutput> rows;
    for (std::uint64_t gidx : inputs) {
      EXPECT_TRUE(opened.store->mark_frozen(gidx));
      rows.push_back(*opened.store->get_by_gidx(gidx).value());
    }
    EXPECT_TRUE(opened.store->record_sent_inputs(txid, rows));
    return txid;
  }
  SentTransaction entry(const Hash32& txid) {
    const std::vector<SentTransaction> entries = wallet_.open().store->list_sent_transactions(0).value();
    for (const SentTransaction& e : entries) {
      if (e.txid == txid) return e;
    }
    ADD_FAILURE() << "no journal entry";
    return {};
  }
  int refresh(int limit = 50) {
    auto changes = refresh_ring_wallet_tx_statuses(node_.client(), wallet_.path(), limit, wallet_.options());
    EXPECT_TRUE(changes) << changes.error().message();
    return changes.value_or(-1);
  }
  std::int64_t now() const { return clock_.now().unix_seconds(); }

  static WalletOptions on_clock(common::Clock& clock) {
    WalletOptions options;
    options.clock = &clock;
    return options;
  }

  common::FakeClock clock_;
  testing::WalletDir wallet_{0x31, on_clock(clock_)};
  StatusNode node_;
};

TEST_F(Journal, NotFoundKeepsTheStateAndIsCountedOnce) {
  const Hash32 txid = sent(1, "", {10});
  node_.reports(txid, "not_found");
  EXPECT_EQ(refresh(), 1);
  EXPECT_EQ(entry(txid).state, "built");
  EXPECT_EQ(entry(txid).last_status, "not_found");
  EXPECT_EQ(refresh(), 0);
  EXPECT_EQ(node_.asked(txid), 2);
  EXPECT_EQ(wallet_.frozen_gidxs(), (std::vector<std::uint64_t>{10}));
}

TEST_F(Journal, ConfirmedSpendsTheInputsAndIsReconciledOnEveryRefresh) {
  const Hash32 txid = sent(1, "built", {10, 11});
  node_.reports(txid, "chain_muroknative", R"(,"height":42)");
  EXPECT_EQ(refresh(), 2);
  EXPECT_EQ(entry(txid).state, "confirmed");
  EXPECT_EQ(entry(txid).last_status, "chain_muroknative");
  for (std::uint64_t gidx : {10, 11}) {
    const OwnedOutput row = wallet_.row(gidx);
    EXPECT_TRUE(row.is_spent);
    EXPECT_EQ(row.spent_at_height, 42u);
    EXPECT_EQ(row.spent_by_txid, txid);
    EXPECT_FALSE(row.is_frozen);
  }
  EXPECT_FALSE(wallet_.row(12).is_spent);

  // Final: not asked again (the node's later answer is never seen), reconciled with height 0,
  // which keeps the height known.
  node_.reports(txid, "rejected");
  EXPECT_EQ(refresh(), 1);
  EXPECT_EQ(node_.asked(txid), 1);
  EXPECT_EQ(entry(txid).state, "confirmed");
  EXPECT_EQ(wallet_.row(10).spent_at_height, 42u);
}

TEST_F(Journal, RejectedReleasesTheInputsEveryTime) {
  const Hash32 txid = sent(1, "pending", {10, 11});
  node_.reports(txid, "rejected", R"(,"reason":"policy_feerate: insufficient effective feerate")");
  EXPECT_EQ(refresh(), 1);
  EXPECT_EQ(entry(txid).state, "rejected");
  EXPECT_EQ(entry(txid).last_error, "policy_feerate: insufficient effective feerate");
  EXPECT_TRUE(wallet_.frozen_gidxs().empty());
  EXPECT_FALSE(wallet_.row(10).is_spent);

  // Its own claim that comes back (a crashed release) is released again, without asking the node;
  // another build's claim on its old input is not its to release.
  ASSERT_TRUE(hold_sent_inputs(wallet_.path(), txid, wallet_.options()));
  wallet_.exec_sql("UPDATE outputs SET is_frozen = 0 WHERE gidx = 10");
  wallet_.freeze(10);
  EXPECT_EQ(wallet_.frozen_gidxs(), (std::vector<std::uint64_t>{10, 11}));
  EXPECT_EQ(refresh(), 0);
  EXPECT_EQ(wallet_.frozen_gidxs(), (std::vector<std::uint64_t>{10}));
  EXPECT_EQ(node_.asked(txid), 1);
}

// A "rejected" whose reason passes says the transaction may still be mined: the entry keeps its
// state and its inputs, and records what the node said.
TEST_F(Journal, RejectedForAPassingReasonKeepsTheStateAndTheInputs) {
  std::uint8_t id = 1;
  std::uint64_t gidx = 20;
  int confirmed = 0;  // earlier rows' entries, each reconciled once more by every refresh
  for (std::string_view reason :
       {"key_image_mempool_conflict: duplicate murok nullifier/linking tag", "evicted-low-feerate-or-capacity-cr5t",
        "verify_murok_ring_members: murok ring member commitment missing from output set",
        "key_image_chain_lookup: store read failed"}) {
    SCOPED_TRACE(reason);
    wallet_.put({testing::v3_output(gidx, 100)});
    const Hash32 txid = sent(id++, "pending", {gidx});
    node_.reports(txid, "rejected", fmt::format(R"(,"reason":"{}")", reason));
    EXPECT_EQ(refresh(), 1 + confirmed);
    EXPECT_EQ(entry(txid).state, "pending");
    EXPECT_EQ(entry(txid).last_status, "rejected");
    EXPECT_EQ(entry(txid).last_error, reason);
    EXPECT_EQ(wallet_.frozen_gidxs(), (std::vector<std::uint64_t>{gidx}));
    node_.reports(txid, "chain", R"(,"height":3)");
    EXPECT_EQ(refresh(), 2 + confirmed++);
    ++gidx;
  }
}

TEST_F(Journal, AFailedBroadcastTheNodeNeverSawIsGivenUpAfterAnHour) {
  const Hash32 txid = sent(1, "broadcast-failed", {10}, now() - 3599);
  node_.reports(txid, "not_found");
  EXPECT_EQ(refresh(), 1);
  EXPECT_EQ(entry(txid).state, "broadcast-failed");
  EXPECT_EQ(wallet_.frozen_gidxs(), (std::vector<std::uint64_t>{10}));

  clock_.advance(1s);
  EXPECT_EQ(refresh(), 1);
  EXPECT_EQ(entry(txid).state, "rejected");
  EXPECT_EQ(entry(txid).last_status, "not_found");
  EXPECT_TRUE(wallet_.frozen_gidxs().empty());

  // Only a failed broadcast is given up: a built entry as old waits for the node.
  const Hash32 built = sent(2, "built", {11}, now() - 7200);
  node_.reports(built, "not_found");
  EXPECT_EQ(refresh(), 1);
  EXPECT_EQ(entry(built).state, "built");
  EXPECT_EQ(wallet_.frozen_gidxs(), (std::vector<std::uint64_t>{11}));
}

// Past the hour, a failed broadcast that the node does know follows the node: it is never given up,
// so its inputs are not offered again while the transaction may still be mined or already is.
TEST_F(Journal, AFailedBroadcastTheNodeKnowsIsNeverGivenUp) {
  struct Row {
    std::uint64_t input;
    std::string_view location;
    std::string_view state;
    bool spent;
    Hash32 txid{};
  };
  Row rows[] = {
      {10, "mempool_v21", "pending", false},
      {11, "chain", "confirmed", true},
  };
  std::uint8_t id = 0;
  for (Row& row : rows) {
    row.txid = sent(++id, "broadcast-failed", {row.input}, now() - 7200);
    node_.reports(row.txid, row.location, R"(,"height":42)");
  }
  refresh();
  for (const Row& row : rows) {
    const OwnedOutput input = wallet_.row(row.input);
    EXPECT_EQ(entry(row.txid).state, row.state) << row.location;
    EXPECT_EQ(input.is_spent, row.spent) << row.location;
    EXPECT_EQ(input.is_frozen, !row.spent) << row.location;
  }
}

TEST_F(Journal, RefreshAsksOnlyForTheNewestEntriesAndSkipsFailedQueries) {
  const Hash32 older = sent(1, "built", {10});
  clock_.advance(10s);
  const Hash32 unanswered = sent(2, "built", {11});
  clock_.advance(10s);
  const Hash32 newest = sent(3, "built", {12});
  node_.reports(older, "mempool_v21");
  node_.reports(newest, "mempool_v21");

  EXPECT_EQ(refresh(1), 1);
  EXPECT_EQ(entry(newest).state, "pending");
  EXPECT_EQ(node_.asked(older), 0);
  EXPECT_EQ(node_.asked(unanswered), 0);

  EXPECT_EQ(refresh(0), 1);  // the newest is unchanged, the node fails for one, the oldest moves
  EXPECT_EQ(entry(older).state, "pending");
  EXPECT_EQ(entry(unanswered).state, "built");
  EXPECT_EQ(entry(unanswered).last_status, "");
  EXPECT_EQ(node_.asked(unanswered), 1);

  EXPECT_EQ(error_of(refresh_ring_wallet_tx_statuses(nullptr, wallet_.path(), 0)).message(), "nil rpc client");
}

TEST_F(Journal, EntriesAreFoundUpdatedAndReleasedByTxid) {
  const Hash32 first = sent(1, "", {10, 11});
  SentTransaction recorded = entry(first);
  EXPECT_EQ(recorded.state, "built");
  EXPECT_EQ(recorded.updated_at, now());
  EXPECT_EQ(recorded.created_at, now());

  // The same key twice: the entry updated last wins. A blank key finds nothing, not even a wallet.
  for (std::uint8_t id : {2, 3}) {
    clock_.advance(1s);
    SentTransaction keyed;
    keyed.txid = Hash32{id};
    keyed.idempotency_key = "order-7";
    ASSERT_TRUE(record_sent_murok_native(wallet_.path(), keyed, wallet_.options()));
  }
  auto found = find_sent_murok_native_by_idempotency_key(wallet_.path(), " order-7 ", wallet_.options());
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->txid, Hash32{3});
  clock_.advance(1s);
  ASSERT_TRUE(update_sent_murok_native_state(wallet_.path(), Hash32{2}, "broadcast-failed", "", "connection refused",
                                             wallet_.options()));
  EXPECT_EQ(entry(Hash32{2}).updated_at, now());
  EXPECT_EQ(entry(Hash32{2}).last_error, "connection refused");
  EXPECT_EQ((*find_sent_murok_native_by_idempotency_key(wallet_.path(), "order-7", wallet_.options()))->txid,
            Hash32{2});
  auto blank = find_sent_murok_native_by_idempotency_key("/nonexistent-wallet", " \t", wallet_.options());
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);

  auto inputs = list_ring_wallet_sent_inputs_for_tx(wallet_.path(), first, wallet_.options());
  ASSERT_TRUE(inputs) << inputs.error().message();
  ASSERT_EQ(inputs->size(), 2u);
  EXPECT_EQ((*inputs)[0].gidx, 10u);
  EXPECT_EQ((*inputs)[1].amount, 200u);
  ASSERT_TRUE(clear_ring_wallet_frozen_for_tx(wallet_.path(), first, wallet_.options()));
  EXPECT_TRUE(wallet_.frozen_gidxs().empty());
}

// A send that stopped between its record and its broadcast, or could not record that the broadcast
// failed, leaves a "built" entry the node never got. Once ten minutes have passed and no running
// process holds its inputs, it becomes "broadcast-failed" and frees them, and is never sent.
TEST_F(Journal, ABuiltEntryTheNodeNeverGotIsSettledOnceItsSendHasStopped) {
  const Hash32 txid = sent(1, "built", {10});
  node_.reports(txid, "not_found");
  WalletOptions ended = wallet_.options();
  ended.process_running = [](std::string_view) { return false; };
  const auto refresh_ended = [&] {
    return refresh_ring_wallet_tx_statuses(node_.client(), wallet_.path(), 50, ended).value_or(-1);
  };

  clock_.advance(kStalledSendAge - 1s);
  EXPECT_EQ(refresh_ended(), 1);  // "not_found" stored, nothing settled yet
  EXPECT_EQ(entry(txid).state, "built");
  clock_.advance(1s);
  EXPECT_EQ(refresh(), 0);  // this process, which claimed the input, still runs
  EXPECT_EQ(wallet_.frozen_gidxs(), (std::vector<std::uint64_t>{10}));

  EXPECT_EQ(refresh_ended(), 1);
  EXPECT_EQ(entry(txid).state, "broadcast-failed");
  EXPECT_EQ(entry(txid).last_status, "not_found");
  EXPECT_EQ(entry(txid).last_error, kStoppedSendError);
  EXPECT_TRUE(wallet_.frozen_gidxs().empty());

  // One the node holds is in flight, however old.
  const Hash32 pooled = sent(2, "built", {11}, now() - 7200);
  node_.reports(pooled, "mempool_v21");
  refresh_ended();
  EXPECT_EQ(entry(pooled).state, "pending");
  EXPECT_EQ(wallet_.frozen_gidxs(), (std::vector<std::uint64_t>{11}));
}

// A spend of a send's input on chain by another transaction is what the wallet's sync records from
// the chain's key images: a height and a spender known, and the spender not the send. A spend naming
// the send itself (as its settle records it), one whose height or spender is not known, or one of
// an output the send does not spend, is none.
TEST_F(Journal, AnInputSpentElsewhereIsAKnownSpendOfItByAnotherTransaction) {
  const Hash32 send{0x5E, 0x1D};
  const Hash32 other{0x07, 0x4E};
  const struct {
    const char* name;
    std::vector<ChainSpend> recorded;  // on outputs 10 and 11, which the send spends, and 12
    std::optional<ChainSpend> found;
  } rows[] = {
      {"nothing spent", {}, std::nullopt},
      {"spent by another at a known height", {{11, 9, other}}, ChainSpend{11, 9, other}},
      {"spent by the send itself", {{10, 9, send}, {11, 9, send}}, std::nullopt},
      {"spent by another at a height not known", {{11, 0, other}}, std::nullopt},
      {"spent by a transaction not known", {{11, 9, {}}}, std::nullopt},
      {"an output the send does not spend, spent by another", {{12, 9, other}}, std::nullopt},
      {"one input spent by the send, the other by another", {{10, 9, send}, {11, 8, other}}, ChainSpend{11, 8, other}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const testing::WalletDir wallet{0x32, on_clock(clock_)};
    wallet.put({testing::v3_output(10, 100), testing::v3_output(11, 200), testing::v3_output(12, 300)});
    wallet.claim_for(send, {10, 11});
    OpenedWallet opened = wallet.open();
    ASSERT_TRUE(opened.store->record_chain_spends({}, row.recorded));
    auto found = input_spent_elsewhere(*opened.store, send);
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_EQ(found->has_value(), row.found.has_value());
    if (!row.found) continue;
    EXPECT_EQ((*found)->gidx, row.found->gidx);
    EXPECT_EQ((*found)->height, row.found->height);
    EXPECT_EQ((*found)->txid, row.found->txid);
  }
}

}  // namespace
}  // namespace tarvel::wallet
