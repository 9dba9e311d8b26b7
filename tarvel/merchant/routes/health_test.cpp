// "/healthz" and "/api/v1/runtime" through the whole chain against a scripted node.
#include "tarvel/merchant/routes/health.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/json_reader.h"
#include "tarvel/merchant/routes/chain_test_support.h"
#include "tarvel/wallet/fee/fee_test_support.h"

namespace tarvel::merchant {
namespace {

using namespace std::chrono_literals;
using testing::ChainTest;
using testing::error_body;

// A URL where nothing listens: the node is down.
constexpr std::string_view kNodeDown = "http://127.0.0.1:1";

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A body that is not
// an object is recorded as a failure with its text, and the caller gets an empty object, on which
// a later at() throws.
boost::json::object answer_object(const testing::RawAnswer& answer) {
  auto parsed = common::json::parse(answer.body);
  EXPECT_TRUE(parsed.has_value() && parsed->is_object()) << answer.body;
  return parsed && parsed->is_object() ? parsed->as_object() : boost::json::object{};
}

// boost::json::object iterates in insertion order, so the keys come back as they stood in the text
// and a sortedness check on them tests what was written.
std::vector<std::string> keys_of(const boost::json::object& object) {
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  return keys;
}

// Each test scripts node_ as it needs and then calls serve, either with that node's URL or with
// kNodeDown.
class Health : public ChainTest {
 protected:
  // The interval matters here only as a reported number, 10 unless a test passes another. A test
  // may call serve again to go on with a different node.
  void serve(std::string_view rpc_url, common::Duration interval = 10s) {
    start({.rpc_url = std::string(rpc_url), .background_sync_interval = interval});
  }
  wallet::testing::ScriptedNode node_;
};

// The interval of 2500 ms is chosen to show that the reported seconds are cut down to 2, not
// rounded to 3.
TEST_F(Health, AnUpNodeGivesEverythingInByteOrder) {
  node_.answer_results("getblockcount", {"42"});
  serve(node_.url(), 2500ms);
  const auto answer = get("/healthz");
  EXPECT_EQ(answer.status, 200U);
  const boost::json::object health = answer_object(answer);
  const std::vector<std::string> keys = keys_of(health);
  // 74 is 9 fixed members, 1 for the counts, 3 for the runtime part, 10 versions and 51 markers. A
  // row added to either table changes it, and two sources sharing a name would make it fall short.
  EXPECT_EQ(keys.size(), 74U);
  EXPECT_TRUE(std::ranges::is_sorted(keys));
  EXPECT_EQ(health.at("ok"), true);
  EXPECT_EQ(health.at("rpc"), true);
  EXPECT_EQ(health.at("block_count"), 42);
  EXPECT_EQ(health.at("background_sync_interval_seconds"), 2);
  EXPECT_EQ(health.at("target_spacing_seconds"), 480);
  EXPECT_EQ(health.at("max_tx_vweight"), 25000000);
  // The literal is 64 * 1024 * 1024, written out so that a change of the RPC constant shows up
  // here.
  EXPECT_EQ(health.at("node_rpc_body_limit_bytes"), 67108864);
  EXPECT_EQ(health.at("cr5t18_version"), "cr5t18-consumer-wallet-lite-v1");
  EXPECT_EQ(health.at("max_tx_vweight_marker"), "TARVEL_VWEIGHT_SOFT_8M_HARD_25M=1");
  EXPECT_EQ(health.at("public_node_onboarding_marker"), "TARVEL_CR5T18_PUBLIC_NODE_ONBOARDING=1");
  EXPECT_EQ(keys_of(health.at("counts").as_object()),
            (std::vector<std::string>{"api_keys", "events", "merchants", "payment_intents", "transfers",
                                      "wallets", "webhook_deliveries", "webhook_endpoints"}));
  // Before any pass the runtime state is the zero state, in its record's field order.
  EXPECT_NE(answer.body.find("  \"runtime\": {\n    \"last_pass_at\": \"0001-01-01T00:00:00Z\",\n    \"wallets_synced\": "
                             "0,\n    \"payment_intents_refreshed\": 0,\n    \"transfers_refreshed\": 0,\n    "
                             "\"events_emitted\": 0\n  },\n"),
            std::string::npos)
      << answer.body;
}

// Covers three ways to fail: nothing listening, a node that answers with an unusable height, and a
// connection lost in the middle of the call. All lead to the short answer.
TEST_F(Health, ANodeThatDoesNotAnswerGivesThreeKeys) {
  serve(kNodeDown);
  auto down = answer_object(get("/healthz"));
  EXPECT_EQ(keys_of(down), (std::vector<std::string>{"error", "ok", "rpc"}));
  EXPECT_EQ(down.at("ok"), false);
  EXPECT_EQ(down.at("rpc"), false);
  EXPECT_NE(down.at("error").as_string(), "");

  // A height of -1 counts as a failure of the call, with its own error text, and is not passed on
  // as a block count.
  node_.answer_results("getblockcount", {"-1"});
  serve(node_.url());
  const auto empty = answer_object(get("/healthz"));
  EXPECT_EQ(empty.at("ok"), false);
  EXPECT_EQ(empty.at("error"), "node not ready");

  // A node that reads the call and drops the connection without answering.
  node_.lose("getblockcount");
  const auto lost = answer_object(get("/healthz"));
  EXPECT_EQ(keys_of(lost), (std::vector<std::string>{"error", "ok", "rpc"}));
  EXPECT_EQ(lost.at("ok"), false);
}

// Holding the node's answer freezes the handler in the middle of its call, which makes the order
// of events certain without sleeping.
TEST_F(Health, TheRuntimeStateStaysFreeWhileTheNodeIsAsked) {
  node_.answer_results("getblockcount", {"42"});
  node_.hold("getblockcount");
  serve(node_.url());
  // Runs in its own thread because the request cannot finish until the release below. The jthread
  // joins at the end of the test body, so the expectation inside it has run before the fixture is
  // torn down. A snapshot taken before the node call would show 0 here instead of 5.
  std::jthread asking([&] { EXPECT_EQ(answer_object(get("/healthz")).at("runtime").at("wallets_synced"), 5); });
  node_.wait_for_held("getblockcount");
  // The handler is inside the node call: the state can still be written, and the answer shows the
  // state as it is after the call.
  service_->record_runtime({.wallets_synced = 5});
  // Reached only if record_runtime did not block; a mutex held across the node call would leave
  // both threads waiting on each other.
  node_.release("getblockcount");
}

// The counts are read at most once a second: a row added within the second shows from the next.
TEST_F(Health, CountsAreAtMostASecondOld) {
  node_.answer_results("getblockcount", {"7"});
  serve(node_.url());
  // Each call makes a full request, so the three readings below show what a client would see.
  const auto merchants = [&] { return answer_object(get("/healthz")).at("counts").at("merchants"); };
  EXPECT_EQ(merchants(), 0);
  add_merchant();
  // The test clock is moved by hand, so the limit is tested exactly: at 999 ms the old count of 0
  // is still given, and at 1000 ms the table is read anew and gives 1.
  clock_.advance(999ms);
  EXPECT_EQ(merchants(), 0);
  clock_.advance(1ms);
  EXPECT_EQ(merchants(), 1);
}

TEST_F(Health, CountsThatCannotBeTakenAreNull) {
  node_.answer_results("getblockcount", {"7"});
  serve(node_.url());
  // Dropped before the first request, so no earlier counts exist that could be given in place of
  // the failure. One missing table turns the whole member to null, not just its own count.
  raw().exec("DROP TABLE webhook_deliveries");
  const auto health = answer_object(get("/healthz"));
  EXPECT_TRUE(health.at("counts").is_null());
  EXPECT_EQ(health.size(), 74U);
  EXPECT_EQ(health.at("ok"), true);
}

// With the node down, a 405 also proves that the method is checked before the node is asked.
TEST_F(Health, OnlyGet) {
  serve(kNodeDown);
  EXPECT_EQ(request({.method = "HEAD", .path = "/healthz"}).status, 405U);
  const auto post = request({.method = "POST", .path = "/healthz"});
  EXPECT_EQ(post.status, 405U);
  EXPECT_EQ(post.body, error_body("method not allowed"));
}

// A key with only the "wallet.read" scope is enough, and the merchant id in the answer is that of
// the key's owner.
TEST_F(Health, RuntimeForAKeyCaller) {
  node_.answer_results("getblockcount", {"42"});
  serve(node_.url());
  const std::string key = add_api_key(add_merchant("mrc_one"), "wallet.read");
  service_->record_runtime({.last_pass_at = testing::kServiceNow, .wallets_synced = 3});

  EXPECT_EQ(get("/api/v1/runtime").body, error_body("unauthorized"));
  // Unlike the health answer, this one does not look at the method, so POST has to give the same
  // members as GET.
  for (const std::string method : {"GET", "POST"}) {
    const auto answer = request({.method = method, .path = "/api/v1/runtime", .headers = {{"X-API-Key", key}}});
    EXPECT_EQ(answer.status, 200U) << method;
    const auto runtime = answer_object(answer);
    const auto keys = keys_of(runtime);
    // 17 is 3 members of its own, 3 for the runtime part and the 11 markers of the slice, whose
    // first and last rows are checked below.
    EXPECT_EQ(keys.size(), 17U);
    EXPECT_TRUE(std::ranges::is_sorted(keys));
    EXPECT_EQ(runtime.at("merchant_id"), "mrc_one");
    EXPECT_EQ(runtime.at("rpc_ok"), true);
    EXPECT_EQ(runtime.at("block_count"), 42);
    EXPECT_EQ(runtime.at("background_sync_interval_seconds"), 10);
    EXPECT_EQ(runtime.at("runtime").at("wallets_synced"), 3);
    EXPECT_EQ(runtime.at("transfer_confirmation_latency_marker"), "TARVEL_TRANSFER_MAINNET_PENDING_FEE_FREEZE_CJ=1");
    EXPECT_EQ(runtime.at("client_confirmed_spent_gidx_exclusion_marker"),
              "TARVEL_CLIENT_CONFIRMED_SPENT_GIDX_EXCLUSION_CK=1");
  }
}

// The key is still checked and accepted without a node, and the failure shows only in "rpc_ok" and
// the zero height.
TEST_F(Health, RuntimeWithTheNodeDownStillAnswers) {
  serve(kNodeDown);
  const std::string key = add_api_key(add_merchant(), "wallet.read");
  const auto answer = request({.method = "GET", .path = "/api/v1/runtime", .headers = {{"X-API-Key", key}}});
  EXPECT_EQ(answer.status, 200U);
  const auto runtime = answer_object(answer);
  EXPECT_EQ(runtime.at("rpc_ok"), false);
  EXPECT_EQ(runtime.at("block_count"), 0);
}

}  // namespace
}  // namespace tarvel::merchant
