// A merchant service killed at each point of a send, then restarted on the same files: the restart
// settles what was left within two runtime passes, pays nothing twice, frees what nothing holds and
// reports each change once.

#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>

#include "common/hex.h"
#include "common/log.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/merchant/payments/runtime_pass.h"
#include "tarvel/merchant/payments/split_payments.h"
#include "tarvel/merchant/payments/transfer_creation.h"
#include "tarvel/merchant/payments/transfer_refresh.h"
#include "tarvel/merchant/service/service.h"
#include "tarvel/merchant/store/merchants.h"
#include "tarvel/merchant/store/process_test_support.h"
#include "tarvel/merchant/store/split_plans.h"
#include "tarvel/merchant/store/transfers.h"
#include "tarvel/merchant/store/webhook_endpoints.h"
#include "tarvel/wallet/fee/fee_test_support.h"

namespace tarvel::merchant {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::uint64_t kTVL = 100'000'000;
const common::Time kStart = common::Time::from_unix(1'800'000'000);
constexpr int kEndedAtThePoint = 42;
constexpr std::string_view kKey = "order-1002";

struct CrashPoint {
  const char* name;
  Service::SendPoint point;
  std::uint64_t amount;
  common::Duration down;  // how long the service stays down
  bool node_got_it;       // whether the transaction reached the node before the end
  const char* state;      // the transfer's state after the restart's passes
  const char* last_error;
};

void PrintTo(const CrashPoint& point, std::ostream* out) { *out << point.name; }

const std::string kSplitError =
    "split payment incomplete: paid 3000 TVL of 7500 TVL (child 1/3); child 2/3 was never sent; child 3/3 was never "
    "sent";

// In the code's order. A transfer without a txid sent nothing and fails at once; one with a txid the
// node never got is dropped two hours after its creation; one the node got follows the node (here
// into a block).
const CrashPoint kCrashPoints[] = {
    {"AfterTheQueuedRow", Service::SendPoint::recorded, kTVL, 11min, false, "failed",
     "interrupted before broadcast: nothing was sent"},
    {"AfterTheBuild", Service::SendPoint::built, kTVL, 11min, false, "failed",
     "interrupted before broadcast: nothing was sent"},
    {"AfterTheTxidAndSending", Service::SendPoint::sending_recorded, kTVL, 2h + 1min, false, "failed",
     kDroppedTxReason.data()},
    {"AfterTheReservationAndJournalBeforeTheBroadcast", Service::SendPoint::journaled, kTVL, 2h + 1min, false,
     "failed", kDroppedTxReason.data()},
    {"AfterTheBroadcastBeforeItsOutcome", Service::SendPoint::broadcast, kTVL, 11min, true, "confirmed", ""},
    {"AfterTheOutcomeBeforeItsEvents", Service::SendPoint::outcome_stored, kTVL, 11min, true, "confirmed", ""},
    {"ASplitChildAfterItsBroadcast", Service::SendPoint::broadcast, 7'500 * kTVL, 11min, true, "failed",
     kSplitError.c_str()},
};

class CrashRecovery : public ::testing::TestWithParam<CrashPoint> {
 protected:
  void SetUp() override {
    node_.answer_results("estimatefee", {wallet::testing::estimate_result(500)});
    node_.answer_results("sendrawmuroknativetransaction",
                         {R"({"accepted":true,"state":"accepted","txid":"","wtxid":""})"});
    node_.answer_results("gettxstatus", {R"({"state":"pending","location":"mempool_v21","txid":""})"});
    node_.answer_results("getmuroknativeoutcount", {R"({"out_count":0,"tip_height":0,"best_blockhash":""})"});

    common::FakeClock clock(kStart);
    auto store = Store::open(path(), {.clock = &clock, .log = &log_});
    ASSERT_TRUE(store.has_value());
    wallet_ = WalletRecord{.id = "wal_till", .merchant_id = "mrc_shop", .label = "till",
                           .wallet_dir = fixture_.ref().dir.string(), .address = fixture_.address(),
                           .kind = "non_custodial", .state = "active", .created_at = kStart, .updated_at = kStart};
    ASSERT_TRUE(create_merchant(**store, {.id = "mrc_shop", .name = "Shop", .state = "active", .created_at = kStart,
                                          .updated_at = kStart}));
    ASSERT_TRUE(create_wallet(**store, wallet_));
    ASSERT_TRUE(create_webhook_endpoint(**store, {.id = "whe_1", .merchant_id = "mrc_shop",
                                                  .url = "http://127.0.0.1:9/hook", .secret = "s",
                                                  .event_filter = "*", .state = "active", .created_at = kStart,
                                                  .updated_at = kStart}));
  }  // every connection to the files is closed before a child is forked

  std::filesystem::path path() const { return temp_.path() / "merchant.sqlite"; }

  Config config() const {
    Config config;
    config.rpc_url = node_.url();
    config.default_fee_safety = 1.0;
    apply_defaults(config);
    return config;
  }

  TransferRequest request() const {
    return {.merchant_id = "mrc_shop", .wallet_id = wallet_.id, .to_address = wallet_.address,
            .amount = GetParam().amount, .fee_mode = "manual", .manual_fee = 1000, .fee_safety = 1.0,
            .idempotency_key = kKey};
  }

  // A process that runs the service on the files and sends the request, ending itself at the
  // point; its exit status.
  int send_until_the_point() {
    const pid_t child = testing::fork_child([&] {
      common::FakeClock clock(kStart);
      common::Logger quiet([](std::string_view) {});
      auto store = Store::open(path(), {.clock = &clock, .log = &quiet});
      if (!store) return 2;
      Service service(config(), std::move(*store));
      wallet::testing::ClaimingBuilds builds;
      service.set_wallet_builds(builds.ops());
      service.set_send_probe([&](Service::SendPoint point) {
        if (point == GetParam().point) ::_exit(kEndedAtThePoint);
      });
      (void)create_transfer(service, request());
      return 3;  // the point was never reached
    });
    return testing::wait_child(child);
  }

  // The events about `object_id` by type, and the outbox rows that carry them.
  std::map<std::string, int> events_of(SQLite::Database& db, const std::string& object_id) {
    std::map<std::string, int> types;
    SQLite::Statement query(db, "SELECT type FROM events WHERE object_id = ?1");
    query.bind(1, object_id);
    while (query.executeStep()) ++types[query.getColumn(0).getString()];
    return types;
  }

  common::testing::TempDir temp_;
  wallet::testing::ScriptedNode node_;
  wallet::testing::WalletFixture fixture_{std::vector<std::uint64_t>(3, 4'000 * kTVL), /*v3=*/true};
  WalletRecord wallet_;
  std::vector<std::string> log_lines_;
  common::Logger log_{[this](std::string_view line) { log_lines_.emplace_back(line); }};
};

TEST_P(CrashRecovery, ARestartSettlesWhatAStopLeft) {
  const CrashPoint& c = GetParam();
  ASSERT_EQ(send_until_the_point(), kEndedAtThePoint);
  const int sent = node_.calls("sendrawmuroknativetransaction");
  ASSERT_EQ(sent, c.node_got_it ? 1 : 0);
  // From now on the node knows what it got as mined, and nothing else.
  node_.answer_results("gettxstatus", {c.node_got_it ? R"({"state":"confirmed","location":"chain","txid":""})"
                                                     : R"({"state":"not_found","location":"","txid":""})"});

  common::FakeClock clock(kStart + c.down);
  auto store = Store::open(path(), {.clock = &clock, .log = &log_});
  ASSERT_TRUE(store.has_value());
  Service service(config(), std::move(*store));
  wallet::testing::ClaimingBuilds builds;
  service.set_wallet_builds(builds.ops());
  process_runtime_pass(service);
  process_runtime_pass(service);

  auto found = find_transfer_by_idempotency(service.store(), "mrc_shop", kKey);
  ASSERT_TRUE(found.has_value() && found->has_value());
  const Transfer transfer = **found;
  EXPECT_EQ(transfer.state, c.state);
  EXPECT_EQ(transfer.last_error, c.last_error);
  EXPECT_THAT(service.snapshot_runtime().last_error, ::testing::IsEmpty());

  // No output stays frozen but by the transaction the node holds.
  std::set<std::uint64_t> held;
  if (c.node_got_it) {
    std::string txid = transfer.txid;
    if (txid.empty()) {
      const std::string group = split_group_by_parent(service.store(), transfer.id).value();
      txid = list_split_children(service.store(), group).value().at(0).child_txid;
    }
    const auto inputs = fixture_.open().store->list_tracked_inputs(*rpcclient::parse_hex32(txid)).value();
    for (const auto& input : inputs) held.insert(input.gidx);
  }
  for (std::uint64_t gidx : fixture_.frozen_gidxs()) EXPECT_TRUE(held.contains(gidx)) << "output " << gidx;

  // Each change reported once, the final one among them, every event with its delivery.
  SQLite::Database db(path().string());
  const std::map<std::string, int> events = events_of(db, transfer.id);
  for (const auto& [type, times] : events) EXPECT_EQ(times, 1) << type;
  EXPECT_EQ(events.count(std::string("transfer.") + c.state), 1u);
  EXPECT_EQ(db.execAndGet(fmt::format("SELECT COUNT(*) FROM webhook_outbox WHERE event_id IN (SELECT id FROM events "
                                      "WHERE object_id = '{}')",
                                      transfer.id))
                .getInt(),
            static_cast<int>(events.size()));

  // The same request again answers the transfer and pays nothing; the dead sender's lease is no
  // obstacle.
  const WorkflowResult retried = create_transfer(service, request());
  ASSERT_FALSE(retried.error) << retried.error->message();
  ASSERT_TRUE(retried.transfer);
  EXPECT_EQ(retried.transfer->id, transfer.id);
  EXPECT_EQ(retried.details->at("idempotent_reuse").text, "true");
  EXPECT_EQ(node_.calls("sendrawmuroknativetransaction"), sent);
  EXPECT_TRUE(builds.orders.empty());
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM transfers").getInt(), 1);
  EXPECT_THAT(log_lines_, ::testing::Contains(HasSubstr("taken over: its process ")));
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, CrashRecovery, ::testing::ValuesIn(kCrashPoints),
                         [](const ::testing::TestParamInfo<CrashPoint>& info) { return info.param.name; });

}  // namespace
}  // namespace tarvel::merchant
