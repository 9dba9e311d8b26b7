// A merchant service killed at each point of a send, then restarted on the same files: the restart
// settles what was left within two runtime passes, sends again what the node never got, pays
// nothing twice, frees what nothing holds, lets the next payout of the wallet through and reports
// each change once.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>

#include "common/hex.h"
#include "common/log.h"
#include "common/temp_dir_test_support.h"
#include "tarvel/merchant/payments/preparation_workflow.h"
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
#include "tarvel/merchant/store/workflow_jobs.h"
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
  bool sent_again;        // whether the restart's first pass sends it to the node
  const char* state;      // the transfer's state after the restart's passes
  const char* last_error;
  const char* events;        // the transfer's events in the order they are delivered, comma-separated
  const char* reservations;  // the state each input's one reservation ends in; empty: none is made
};

void PrintTo(const CrashPoint& point, std::ostream* out) { *out << point.name; }

const std::string kSplitError =
    "split payment incomplete: paid 3000 TVL of 7500 TVL (child 1/3); child 2/3 was never sent; child 3/3 was never "
    "sent";

// In the code's order. A transfer without a txid sent nothing and fails at once; one with a txid the
// node never got is sent again from its stored bytes by the restart's first pass; one the node got
// follows the node. Every transaction the node holds is mined before the second pass. A transfer
// whose txid was recorded ends as a created one would, whatever its creation wrote before the stop:
// announced as created, then confirmed, each input held by one reservation, spent at the end. A
// split that stopped is announced failed only, the reservation of its one child's input spent.
const CrashPoint kCrashPoints[] = {
    {"AfterTheQueuedRow", Service::SendPoint::recorded, kTVL, 11min, false, false, "failed",
     "interrupted before broadcast: nothing was sent", "transfer.failed", ""},
    {"AfterTheBuild", Service::SendPoint::built, kTVL, 11min, false, false, "failed",
     "interrupted before broadcast: nothing was sent", "transfer.failed", ""},
    {"AfterTheTxidAndSending", Service::SendPoint::sending_recorded, kTVL, 11min, false, true, "confirmed", "",
     "transfer.created,transfer.confirmed", "spent"},
    {"AfterTheReservationAndJournalBeforeTheBroadcast", Service::SendPoint::journaled, kTVL, 11min, false, true,
     "confirmed", "", "transfer.created,transfer.confirmed", "spent"},
    {"AfterTheBroadcastBeforeItsOutcome", Service::SendPoint::broadcast, kTVL, 11min, true, false, "confirmed", "",
     "transfer.created,transfer.confirmed", "spent"},
    {"AfterTheOutcomeBeforeItsEvents", Service::SendPoint::outcome_stored, kTVL, 11min, true, false, "confirmed", "",
     "transfer.created,transfer.confirmed", "spent"},
    {"ASplitChildAfterItsBroadcast", Service::SendPoint::broadcast, 7'500 * kTVL, 11min, true, false, "failed",
     kSplitError.c_str(), "transfer.failed", "spent"},
};

// The restarted service's clock: the fake one, except that a wait of the thread that made the clock
// (the test's, which runs the passes) passes at once, moving the fake clock on by its length, and is
// counted. Settling what a stop left waits for nothing, the dead sender's lease being taken over at
// once; a lease that is not taken over then ends its wait at its deadline and fails the test
// instead of hanging it. The lease's renewal thread sleeps on the fake clock as ever.
class PassThreadClock final : public common::Clock {
 public:
  explicit PassThreadClock(common::Time start) : fake_(start) {}

  common::Time now() const override { return fake_.now(); }
  SteadyTime steady_now() const override { return fake_.steady_now(); }
  bool sleep(common::Duration duration, std::stop_token stop) override {
    if (std::this_thread::get_id() != passes_) return fake_.sleep(duration, stop);
    ++waits_;
    fake_.advance(duration);
    return true;
  }

  // The waits of the test's thread so far.
  int waits() const { return waits_; }

 private:
  common::FakeClock fake_;
  const std::thread::id passes_ = std::this_thread::get_id();
  std::atomic<int> waits_ = 0;
};

// The files of a merchant service whose sends are ended at a point (Point): a shop with a webhook
// endpoint and a wallet over a scripted node; every connection to them closed before a child is
// forked.
template <typename Point>
class CrashFiles : public ::testing::TestWithParam<Point> {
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

  // A process that runs the service on the files at `now` and does `work` with it, ending itself
  // when a send passes `point`; its exit status (3 when the point was never reached).
  int run_until(Service::SendPoint point, common::Time now, const std::function<void(Service&)>& work) {
    const pid_t child = testing::fork_child([&] {
      common::FakeClock clock(now);
      common::Logger quiet([](std::string_view) {});
      auto store = Store::open(path(), {.clock = &clock, .log = &quiet});
      if (!store) return 2;
      Service service(config(), std::move(*store));
      wallet::testing::ClaimingBuilds builds;
      service.set_wallet_builds(builds.ops());
      service.set_send_probe([&](Service::SendPoint passed) {
        if (passed == point) ::_exit(kEndedAtThePoint);
      });
      work(service);
      return 3;
    });
    return testing::wait_child(child);
  }

  // The node from now on: `held` for what it got before when it got it, "not_found" when not, and
  // `held` for what it is sent from now on.
  void node_answers(bool got_it, const std::string& held) {
    node_.answer_results("gettxstatus", {got_it ? held : R"({"state":"not_found","location":"","txid":""})"});
    node_.answer_results_once_called("sendrawmuroknativetransaction", "gettxstatus", {held});
  }

  // The service restarted on the files, its clock at `now`, its builds claiming outputs.
  struct Restarted {
    explicit Restarted(common::Time now) : clock(now) {}
    PassThreadClock clock;
    wallet::testing::ClaimingBuilds builds;
    std::unique_ptr<Service> service;
  };
  std::unique_ptr<Restarted> restart(common::Time now) {
    auto restarted = std::make_unique<Restarted>(now);
    auto store = Store::open(path(), {.clock = &restarted->clock, .log = &log_});
    EXPECT_TRUE(store.has_value()) << store.error().message();
    if (!store) return nullptr;
    restarted->service = std::make_unique<Service>(config(), std::move(*store));
    restarted->service->set_wallet_builds(restarted->builds.ops());
    return restarted;
  }

  // The types of the events about `object_id` in the order of their deliveries, comma-separated.
  std::string delivered_events_of(SQLite::Database& db, const std::string& object_id) {
    std::string types;
    SQLite::Statement query(db,
                            "SELECT e.type FROM events e JOIN webhook_outbox o ON o.event_id = e.id "
                            "WHERE e.object_id = ?1 ORDER BY o.sequence_no");
    query.bind(1, object_id);
    while (query.executeStep()) types += (types.empty() ? "" : ",") + query.getColumn(0).getString();
    return types;
  }

  // The states of the reservations of `transfer_id`, by output.
  std::map<std::uint64_t, std::vector<std::string>> reservations_of(SQLite::Database& db,
                                                                    const std::string& transfer_id) {
    std::map<std::uint64_t, std::vector<std::string>> states;
    SQLite::Statement query(db, "SELECT gidx, state FROM input_reservations WHERE transfer_id = ?1");
    query.bind(1, transfer_id);
    while (query.executeStep()) {
      states[static_cast<std::uint64_t>(query.getColumn(0).getInt64())].push_back(query.getColumn(1).getString());
    }
    return states;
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

class CrashRecovery : public CrashFiles<CrashPoint> {
 protected:
  TransferRequest request() const {
    return {.merchant_id = "mrc_shop", .wallet_id = wallet_.id, .to_address = wallet_.address,
            .amount = GetParam().amount, .fee_mode = "manual", .manual_fee = 1000, .fee_safety = 1.0,
            .idempotency_key = kKey};
  }

  // A process that runs the service on the files and sends the request, ending itself at the
  // point; its exit status.
  int send_until_the_point() {
    return run_until(GetParam().point, kStart, [&](Service& service) { (void)create_transfer(service, request()); });
  }
};

TEST_P(CrashRecovery, ARestartSettlesWhatAStopLeft) {
  const CrashPoint& c = GetParam();
  ASSERT_EQ(send_until_the_point(), kEndedAtThePoint);
  const int sent = node_.calls("sendrawmuroknativetransaction");
  ASSERT_EQ(sent, c.node_got_it ? 1 : 0);
  // From now on the node holds what it got, and what it is sent from now on, as pending.
  node_answers(c.node_got_it, R"({"state":"pending","location":"mempool_v21","txid":""})");
  const auto restarted = restart(kStart + c.down);
  ASSERT_TRUE(restarted);
  Service& service = *restarted->service;
  const wallet::testing::ClaimingBuilds& builds = restarted->builds;
  process_runtime_pass(service);
  EXPECT_EQ(restarted->clock.waits(), 0) << "the pass waited for the dead sender's lease";
  EXPECT_EQ(node_.calls("sendrawmuroknativetransaction"), sent + (c.sent_again ? 1 : 0));
  const auto first = [&] {
    auto found = find_transfer_by_idempotency(service.store(), "mrc_shop", kKey);
    EXPECT_TRUE(found.has_value() && found->has_value());
    return found && *found ? **found : Transfer{};
  };
  if (c.sent_again) {
    EXPECT_EQ(first().state, "pending");
    EXPECT_THAT(log_lines_, ::testing::Contains(HasSubstr("sent txid " + first().txid + " again")));
  }

  // A next payout from the same wallet goes out while the first may still be pending: nothing the
  // first still spends is handed to it, and no reservation of the first refuses it.
  TransferRequest next = request();
  next.amount = kTVL;
  next.manual_fee = 2000;  // another transaction than the first's (the builds here are numbered anew)
  next.idempotency_key = "order-1003";
  const WorkflowResult paid = create_transfer(service, next);
  ASSERT_FALSE(paid.error) << paid.error->message();
  ASSERT_TRUE(paid.transfer);
  EXPECT_EQ(paid.transfer->state, "pending");
  const int orders = static_cast<int>(builds.orders.size());

  // The node mines what it holds.
  node_.answer_results("gettxstatus", {R"({"state":"confirmed","location":"chain","txid":""})"});
  process_runtime_pass(service);

  const Transfer transfer = first();
  EXPECT_EQ(transfer.state, c.state);
  EXPECT_EQ(transfer.last_error, c.last_error);
  EXPECT_THAT(service.snapshot_runtime().last_error, ::testing::IsEmpty());
  // Mined once: sent again no more than once, and nothing sent but the next payout.
  const int all_sent = sent + (c.sent_again ? 1 : 0) + 1;
  EXPECT_EQ(node_.calls("sendrawmuroknativetransaction"), all_sent);

  // No output stays frozen but by the transactions the node holds, and no output is spent twice.
  std::set<std::uint64_t> held;
  std::vector<std::string> txids{paid.transfer->txid};
  if (c.node_got_it || c.sent_again) {
    std::string txid = transfer.txid;
    if (txid.empty()) {
      const std::string group = split_group_by_parent(service.store(), transfer.id).value();
      txid = list_split_children(service.store(), group).value().at(0).child_txid;
    }
    txids.push_back(txid);
  }
  std::map<std::uint64_t, std::vector<std::string>> reserved_as;
  for (const std::string& txid : txids) {
    const auto inputs = fixture_.open().store->list_tracked_inputs(*rpcclient::parse_hex32(txid)).value();
    for (const auto& input : inputs) EXPECT_TRUE(held.insert(input.gidx).second) << "output " << input.gidx;
    if (txid != paid.transfer->txid) {
      for (const auto& input : inputs) reserved_as[input.gidx] = {c.reservations};
    }
  }
  for (std::uint64_t gidx : fixture_.frozen_gidxs()) EXPECT_TRUE(held.contains(gidx)) << "output " << gidx;

  // Each input of what was sent held by one reservation to the end, none where nothing was.
  SQLite::Database db(path().string());
  if (std::string_view(c.reservations).empty()) reserved_as.clear();
  EXPECT_EQ(reservations_of(db, transfer.id), reserved_as);

  // Each change reported once, the final one among them, in the order made, every event with its
  // delivery.
  EXPECT_EQ(delivered_events_of(db, transfer.id), c.events);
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
  EXPECT_EQ(node_.calls("sendrawmuroknativetransaction"), all_sent);
  EXPECT_EQ(static_cast<int>(builds.orders.size()), orders);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM transfers").getInt(), 2);
  EXPECT_THAT(log_lines_, ::testing::Contains(HasSubstr("taken over: its process ")));
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, CrashRecovery, ::testing::ValuesIn(kCrashPoints),
                         [](const ::testing::TestParamInfo<CrashPoint>& info) { return info.param.name; });

class CrashRecoveryOfARefusedPayout : public CrashFiles<CrashPoint> {
 protected:
  // A payout of 1 TVL at a manual fee from the shop's wallet to itself, under kKey.
  TransferRequest payout() const {
    return {.merchant_id = "mrc_shop",
            .wallet_id = wallet_.id,
            .to_address = wallet_.address,
            .amount = kTVL,
            .fee_mode = "manual",
            .manual_fee = 1000,
            .fee_safety = 1.0,
            .idempotency_key = kKey};
  }
};

// A payout whose creation stopped after recording its txid, and whose re-send after the restart the
// node refuses for good (an input spent on chain meanwhile, which it then records): it ends as a
// created payout the node refused would, announced as created and then failed, each input's
// reservation released and the input free again.
TEST_F(CrashRecoveryOfARefusedPayout, ARestartAnnouncesItCreatedThenFailed) {
  ASSERT_EQ(run_until(Service::SendPoint::sending_recorded, kStart,
                      [&](Service& service) { (void)create_transfer(service, payout()); }),
            kEndedAtThePoint);
  const std::string refusal = "key_image_chain_conflict: key image spent at height 3";
  node_.answer_results("gettxstatus", {R"({"state":"not_found","location":"","txid":""})"});
  node_.answer_bodies("sendrawmuroknativetransaction", {wallet::testing::ScriptedNode::refusal(refusal)});
  node_.answer_results_once_called(
      "sendrawmuroknativetransaction", "gettxstatus",
      {fmt::format(R"({{"state":"rejected","location":"rejected","txid":"","reason":"{}"}})", refusal)});
  const auto restarted = restart(kStart + 11min);
  ASSERT_TRUE(restarted);
  process_runtime_pass(*restarted->service);

  const Transfer transfer = find_transfer_by_idempotency(restarted->service->store(), "mrc_shop", kKey)->value();
  EXPECT_EQ(transfer.state, "failed");
  EXPECT_EQ(node_.calls("sendrawmuroknativetransaction"), 1);
  SQLite::Database db(path().string());
  EXPECT_EQ(delivered_events_of(db, transfer.id), "transfer.created,transfer.failed");
  const auto inputs = fixture_.open().store->list_tracked_inputs(*rpcclient::parse_hex32(transfer.txid)).value();
  ASSERT_FALSE(inputs.empty());
  std::map<std::uint64_t, std::vector<std::string>> released;
  for (const auto& input : inputs) released[input.gidx] = {"released"};
  EXPECT_EQ(reservations_of(db, transfer.id), released);
  for (const auto& input : inputs) {
    EXPECT_THAT(fixture_.frozen_gidxs(), ::testing::Not(::testing::Contains(input.gidx))) << "output " << input.gidx;
  }
}

// A refresh that drops a lost payout at two hours and stops right after writing the failure, before
// letting go of what the payout held: the restarted service's first pass closes its journal entry
// and frees its input, and the failure is announced once.
TEST_F(CrashRecoveryOfARefusedPayout, AStopBetweenItsFailureAndItsReleaseIsLetGoByTheNextPass) {
  std::string txid;
  {
    const auto created = restart(kStart);
    ASSERT_TRUE(created);
    const WorkflowResult paid = create_transfer(*created->service, payout());
    ASSERT_FALSE(paid.error) << paid.error->message();
    txid = paid.transfer->txid;
  }  // closed before the child is forked
  const auto input = fixture_.open().store->list_tracked_inputs(*rpcclient::parse_hex32(txid)).value().at(0).gidx;
  ASSERT_THAT(fixture_.frozen_gidxs(), ::testing::Contains(input));

  // The node lost it, and its re-send meets a pool conflict: at two hours that drops it.
  node_.answer_results("gettxstatus", {R"({"state":"not_found","location":"not_found","txid":""})"});
  node_.answer_bodies(
      "sendrawmuroknativetransaction",
      {wallet::testing::ScriptedNode::refusal("key_image_mempool_conflict: duplicate murok nullifier/linking tag")});
  ASSERT_EQ(run_until(Service::SendPoint::failure_recorded, kStart + kTransferDropAge,
                      [&](Service& service) { (void)process_runtime_pass(service); }),
            kEndedAtThePoint);
  const auto entry_state = [&] {
    return fixture_.open().store->find_sent_transaction(*rpcclient::parse_hex32(txid)).value().value().state;
  };
  EXPECT_EQ(entry_state(), "pending");
  EXPECT_THAT(fixture_.frozen_gidxs(), ::testing::Contains(input));

  const auto restarted = restart(kStart + kTransferDropAge + 1s);
  ASSERT_TRUE(restarted);
  process_runtime_pass(*restarted->service);
  const Transfer transfer = find_transfer_by_idempotency(restarted->service->store(), "mrc_shop", kKey)->value();
  EXPECT_EQ(transfer.state, "failed");
  EXPECT_EQ(entry_state(), "rejected");
  EXPECT_THAT(fixture_.frozen_gidxs(), ::testing::Not(::testing::Contains(input)));
  SQLite::Database db(path().string());
  EXPECT_EQ(events_of(db, transfer.id)["transfer.failed"], 1);
}

// The final send of a prepared transfer, its wallet settled and its last stage mined, ended at a
// point of its send: after the final is recorded on the row, before its journal entry; after the
// final is recorded and journaled, before its broadcast; after the broadcast, before its outcome is
// written.
struct FinalPoint {
  const char* name;
  Service::SendPoint point;
  bool node_got_it;
};

void PrintTo(const FinalPoint& point, std::ostream* out) { *out << point.name; }

const FinalPoint kFinalPoints[] = {
    {"AfterTheFinalIsRecordedBeforeItsJournalEntry", Service::SendPoint::sending_recorded, false},
    {"AfterTheFinalIsRecordedBeforeItsBroadcast", Service::SendPoint::journaled, false},
    {"AfterTheFinalsBroadcastBeforeItsOutcome", Service::SendPoint::broadcast, true},
};

using CrashRecoveryOfAPreparedFinal = CrashFiles<FinalPoint>;

// Restarted on the same files, the runtime pass settles the recorded final (sent again from its
// stored bytes when the node never got it) and builds no second one: exactly one final txid reaches
// the node, and the transfer ends with it.
TEST_P(CrashRecoveryOfAPreparedFinal, ARestartPaysTheFinalOnce) {
  const FinalPoint& f = GetParam();
  const std::string stage_txid(64, 'c');
  {
    common::FakeClock clock(kStart);
    auto store = Store::open(path(), {.clock = &clock, .log = &log_});
    ASSERT_TRUE(store.has_value());
    const Transfer transfer{.id = "tr_prepared",
                            .merchant_id = "mrc_shop",
                            .wallet_id = wallet_.id,
                            .to_address = wallet_.address,
                            .amount = kTVL,
                            .fee_mode = "manual",
                            .fee_safety = 1.0,
                            .idempotency_key = std::string(kKey),
                            .state = "preparing",
                            .created_at = kStart,
                            .updated_at = kStart};
    ASSERT_TRUE(create_transfer(**store, transfer));
    const PreparationWorkflow workflow{.version = std::string(kTransferWorkflowVersion),
                                       .final_to_address = wallet_.address,
                                       .final_amount = kTVL,
                                       .manual_fee = 1000,
                                       .fee_safety = 1.0,
                                       .stage = 1,
                                       .last_preparation_txid = stage_txid,
                                       .last_preparation_sent_at = kStart.unix_seconds()};
    ASSERT_TRUE(record_preparation_job(**store, {.merchant_id = "mrc_shop",
                                                 .wallet_id = wallet_.id,
                                                 .transfer_id = transfer.id,
                                                 .state = "preparing",
                                                 .workflow_json = encode_preparation_workflow(workflow).value()}));
  }
  // The last stage is mined: the step sends the final.
  const std::string mined = R"({"state":"confirmed","location":"chain","txid":""})";
  node_.answer_results("gettxstatus", {mined});
  ASSERT_EQ(run_until(f.point, kStart + 1min, [](Service& service) { process_runtime_pass(service); }),
            kEndedAtThePoint);
  ASSERT_EQ(node_.calls("sendrawmuroknativetransaction"), f.node_got_it ? 1 : 0);
  const std::vector<std::string> sent_by_the_child = node_.params("sendrawmuroknativetransaction");

  // The node knows what it got as mined, and what it is sent from now on.
  node_answers(f.node_got_it, mined);
  const auto restarted = restart(kStart + 2min);
  ASSERT_TRUE(restarted);
  Service& service = *restarted->service;
  const wallet::testing::ClaimingBuilds& builds = restarted->builds;
  process_runtime_pass(service);
  process_runtime_pass(service);
  EXPECT_EQ(restarted->clock.waits(), 0) << "the passes waited for the dead sender's lease";

  EXPECT_TRUE(builds.orders.empty()) << "no second final is built";
  const std::vector<std::string> sent = node_.params("sendrawmuroknativetransaction");
  ASSERT_EQ(sent.size(), 1u);
  if (f.node_got_it) {
    EXPECT_EQ(sent, sent_by_the_child);
  }
  const Transfer transfer = get_transfer(service.store(), "tr_prepared").value().value();
  EXPECT_EQ(transfer.state, "confirmed");
  ASSERT_EQ(transfer.txid.size(), 64u);
  EXPECT_NE(sent[0].find(get_transfer_with_raw_tx(service.store(), transfer.id).value()->raw_tx_hex.substr(0, 64)),
            std::string::npos);
  SQLite::Database db(path().string());
  const std::map<std::string, int> events = events_of(db, transfer.id);
  EXPECT_EQ(events, (std::map<std::string, int>{{"transfer.confirmed", 1}, {"transfer.created", 1}}));
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, CrashRecoveryOfAPreparedFinal, ::testing::ValuesIn(kFinalPoints),
                         [](const ::testing::TestParamInfo<FinalPoint>& info) { return info.param.name; });

}  // namespace
}  // namespace tarvel::merchant
