/*
 * Checks the sync of a wallet record, the events it emits on a change, the fingerprint those
 * events are compared by, and the ownership check. The fixture starts a service against a scripted
 * node that reports no outputs, registers one merchant, and writes wallet records straight into
 * the store; a test then syncs a record and counts event rows in the database. The rows outlast a
 * start of the service while the remembered fingerprints do not, and the expected counts rest on
 * that difference.
 */
#include "tarvel/merchant/payments/wallet_status.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "tarvel/merchant/routes/merchant_api_test_support.h"
#include "tarvel/merchant/store/merchants.h"
#include "tarvel/wallet/fee/fee_test_support.h"

namespace tarvel::merchant {
namespace {

class WalletStatusEvents : public testing::ApiHarness {
 protected:
  // Replaces the harness's own SetUp instead of calling it: the scripted answer and the node's URL
  // have to be in place before start, since a wallet with files syncs from that node.
  void SetUp() override {
    node_.answer_results("getmuroknativeoutcount", {R"({"out_count":0,"tip_height":0,"best_blockhash":""})"});
    Config config = ApiHarness::config();
    config.rpc_url = node_.url();
    start(std::move(config));
    shop_ = register_shop();
  }

  // The record is marked non_custodial even when the folder holds a wallet, because the presence
  // of the wallet file, and not the record's kind, decides how it is synced.
  WalletRecord add_record(std::string wallet_dir) {
    WalletRecord record{.id = new_id("wal"), .merchant_id = shop_.merchant.id, .label = "till",
                        .wallet_dir = std::move(wallet_dir), .address = "tvlr1address", .kind = "non_custodial",
                        .state = "waiting_for_unlock", .created_at = clock_.now(), .updated_at = clock_.now()};
    EXPECT_TRUE(create_wallet(service_->store(), record).has_value());
    return record;
  }
  std::int64_t status_events() {
    return raw().execAndGet("SELECT COUNT(1) FROM events WHERE type = 'wallet.status_changed'").getInt64();
  }
  WalletSyncOutcome sync(const WalletRecord& record) {
    WalletSyncOutcome outcome = sync_wallet_record(*service_, &record, true);
    EXPECT_TRUE(outcome.result.has_value()) << outcome.result.error().message();
    return outcome;
  }

  wallet::testing::ScriptedNode node_;
  testing::Registered shop_;
};

// A record without wallet files waits for its client: one report per start of the service, none
// in between, and no outputs discovered.
TEST_F(WalletStatusEvents, ClientHeldRecordReportsOncePerStart) {
  const WalletRecord record = add_record((temp_.path() / "wallets" / "none").string());
  const WalletSyncOutcome first = sync(record);
  EXPECT_EQ(first.discovered, 0u);
  EXPECT_EQ(first.status, non_custodial_waiting_status(&record, kWaitingForKeysReason));
  sync(record);
  EXPECT_EQ(status_events(), 1);

  // Starting again keeps the rows but forgets the fingerprints: the first sync after it adds the
  // second event, and the next one finds its fingerprint stored and adds none.
  Config config = ApiHarness::config();
  config.rpc_url = node_.url();
  start(std::move(config));
  sync(record);
  sync(record);
  EXPECT_EQ(status_events(), 2);
  const std::string payload = raw().execAndGet("SELECT payload_json FROM events WHERE type = 'wallet.status_changed'").getString();
  EXPECT_NE(payload.find(R"("wallet_id":")" + record.id + "\""), std::string::npos) << payload;
  EXPECT_NE(payload.find(R"("state":"waiting_for_unlock")"), std::string::npos) << payload;
}

// A wallet the server holds reports when one of its six fingerprinted values changes, once.
TEST_F(WalletStatusEvents, ServerSideWalletReportsOncePerChange) {
  wallet::testing::WalletFixture fixture({1000, 2000}, /*v3=*/true);
  const WalletRecord record = add_record(fixture.ref().dir.string());
  EXPECT_EQ(std::get<std::uint64_t>(sync(record).status.at("balance").value), 3000u);
  sync(record);
  EXPECT_EQ(status_events(), 1);

  // The node reports no outputs, so a new one is put into the wallet's store directly. The balance
  // goes from 1000 + 2000 = 3000 to 3500, which changes the fingerprint and gives the second
  // event.
  wallet::OwnedOutput received;
  received.gidx = 3;
  received.txid.fill(3);
  received.amount = 500;
  received.key_image.assign(32, 0x43);
  received.murok_v3 = true;  // spendable, as the fixture's outputs
  received.murok_raw_commitment.assign(1819, 3);
  received.murok_spend_secret.assign(2064, 1);
  received.murok_same_witness_seed.assign(32, 2);
  received.murok_masking_seed.assign(32, 3);
  ASSERT_TRUE(fixture.open().store->put_discovered({received}).has_value());
  EXPECT_EQ(std::get<std::uint64_t>(sync(record).status.at("balance").value), 3500u);
  sync(record);
  EXPECT_EQ(status_events(), 2);
}

TEST(WalletFingerprint, SixValuesInOrderAndMissingKeysAlike) {
  // The values cover unsigned, signed, text and boolean kinds. The absent checkpoint_gidx shows as
  // <nil> in fourth place, and the key outside the six leaves no trace.
  WalletStatus status{{"balance", {std::uint64_t{5}}},          {"spendable_outputs", {std::int64_t{2}}},
                      {"checkpoint_height", {std::uint64_t{7}}}, {"pending_outgoing", {std::string("x")}},
                      {"frozen_outputs", {true}},                {"other", {std::string("ignored")}}};
  EXPECT_EQ(wallet_fingerprint(&status), "5|2|7|<nil>|x|true");
  status["other"] = wallet::StatusValue{std::string("changed")};
  EXPECT_EQ(wallet_fingerprint(&status), "5|2|7|<nil>|x|true");
  const WalletStatus empty;
  const WalletStatus unrelated{{"state", {std::string("a")}}};
  EXPECT_EQ(wallet_fingerprint(&empty), wallet_fingerprint(&unrelated));
  EXPECT_EQ(wallet_fingerprint(nullptr), "");
}

TEST_F(WalletStatusEvents, OwnershipCheckSeesDeletedRecords) {
  const WalletRecord record = add_record("");
  ASSERT_TRUE(delete_wallet(service_->store(), shop_.merchant.id, record.id).has_value());
  auto found = must_merchant_wallet(*service_, shop_.merchant.id, record.id);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->state, "deleted");
  // The record exists, though deleted, so another merchant is told it is not the owner; only an
  // unknown id is not found.
  EXPECT_EQ(common::testing::error_of(must_merchant_wallet(*service_, "mrc_other", record.id)).message(),
            "wallet not owned by merchant");
  EXPECT_EQ(common::testing::error_of(must_merchant_wallet(*service_, shop_.merchant.id, "wal_none")).message(),
            "wallet not found");
}

}  // namespace
}  // namespace tarvel::merchant
