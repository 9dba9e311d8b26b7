// The public output feed through the listener's whole chain, over a scripted node, without
// credentials.
#include "tarvel/merchant/routes/client_scan_feed.h"

#include <gtest/gtest.h>

#include <limits>

#include <boost/json/value.hpp>

#include "common/json_reader.h"
#include "common/patience_test_support.h"
#include "tarvel/merchant/routes/payment_test_support.h"

namespace tarvel::merchant {
namespace {

using testing::RawAnswer;

// The cases sit on both sides of the 64-bit limit: 2^64-1 is read, 2^64 overflows to 0. An encoded
// blank is trimmed away, while "%2B5" decodes to "+5" and is refused for its sign. Of a repeated
// "start" the first counts.
TEST(ScanStart, ReadAsUnsignedDecimalElseZero) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::string query;
    std::uint64_t start;
  } cases[] = {
      {"start=5000", 5000},
      {"limit=9&start=%204097%20", 4097},
      {"start=18446744073709551615", kMax},
      {"start=18446744073709551616", 0},
      {"start=abc", 0},
      {"start=-1", 0},
      {"start=+5", 5},  // a "+" in a query is a space
      {"start=%2B5", 0},
      {"start=0x10", 0},
      {"start=1_000", 0},
      {"start=", 0},
      {"", 0},
      {"start=7&start=9", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(requested_scan_start(c.query), c.start) << c.query;
  // The low eleven bits of the largest value are all ones, so clearing them takes off 2047 and
  // nothing wraps round.
  EXPECT_EQ(aligned_scan_start(kMax), kMax - 2047);
  // 2047 is the last index of the first window and 2048 the first of the second, so this pair
  // catches an alignment that is off by one.
  EXPECT_EQ(aligned_scan_start(2047), 0u);
  EXPECT_EQ(aligned_scan_start(2048), 2048u);
}

// Joins the service to a scripted node that also has a sync hint ready, so a test has to script
// only the window. The node is a member of this class and is destroyed before the base's members;
// the base's TearDown has by then stopped the server that calls it.
class ScanFeed : public testing::ChainTest {
 protected:
  void SetUp() override {
    Config config;
    config.rpc_url = node_.url();
    start(std::move(config));
    node_.answer_results("getwalletsynchint", {R"({"out_count":5000,"tip_height":40,"best_blockhash":"ab12"})"});
  }
  static boost::json::object object_of(const RawAnswer& answer) {
    // Uses EXPECT and not ASSERT, because ASSERT can only return from a void function. A body that
    // is no object yields an empty one, on which a later at() throws instead of reading a wrong
    // type.
    auto parsed = common::json::parse(answer.body);
    EXPECT_TRUE(parsed && parsed->is_object()) << answer.body;
    return parsed && parsed->is_object() ? parsed->as_object() : boost::json::object{};
  }

  wallet::testing::ScriptedNode node_;
};

// The whole answer of one window: the fixed fields in key order, the node's figures and records.
TEST_F(ScanFeed, AnswersTheAlignedWindow) {
  // One record at index 4096 with a total of 4097, so the window holds just the chain's last
  // output.
  node_.answer_results("getoutputsrange", {testing::outputs_range_json(4096, 1, 4097, 40)});
  const RawAnswer answer = get("/api/v1/client-scan/outputs?start=5000&limit=3");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  // The "limit=3" of the request has no effect: the node is asked for the aligned start and the
  // full 2048.
  EXPECT_EQ(node_.last_params("getoutputsrange"), "[4096,2048]");
  // Compared as text and not as parsed JSON, so key order, indentation and the closing newline are
  // all part of what is checked.
  EXPECT_EQ(answer.body, R"({
  "address_bound": false,
  "aligned_start": 4096,
  "authorization_scope": "public encrypted notes only; client decrypts locally",
  "best_blockhash": "ab12",
  "fixed_window_size": 2048,
  "limit": 2048,
  "mode": "public_fixed_window_encrypted_output_feed",
  "outputs": [
    {
      "gidx": 4096,
      "height": 1024,
      "txid": "0000000000000000000000000000000000000000000000000000000000001000",
      "vout": 0,
      "one_time_pub": "0000000000000000000000000000000000000000000000000000000000001001",
      "commitment": "0000000000000000000000000000000000000000000000000000000000001002",
      "ecdh_info": "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"
    }
  ],
  "requested_start": 5000,
  "scan_public_window_marker": "TARVEL_SCAN_PUBLIC_WINDOW_FEED_CR5F=1",
  "server_secret_storage": "none",
  "start": 4096,
  "tip_height": 40,
  "total_outs": 4097,
  "wallet_bound": false,
  "wallet_scanning_privacy_model": "fixed-window feed; no wallet_id, no address, no wallet_auth_token"
}
)");
}

TEST_F(ScanFeed, StartsThatDoNotReadAskForTheFirstWindow) {
  // Scripted once, yet it serves all three requests of the loop.
  node_.answer_results("getoutputsrange", {testing::outputs_range_json(0, 2, 2, 1)});
  // The last case has no query at all, where the first two have a start that is refused.
  for (const std::string query : {"?start=abc", "?start=-1", ""}) {
    const RawAnswer answer = get("/api/v1/client-scan/outputs" + query);
    ASSERT_EQ(answer.status, 200u) << query;
    EXPECT_EQ(node_.last_params("getoutputsrange"), "[0,2048]") << query;
    const auto window = object_of(answer);
    EXPECT_EQ(window.at("requested_start").as_int64(), 0) << query;
    EXPECT_EQ(window.at("aligned_start").as_int64(), 0) << query;
    EXPECT_EQ(window.at("outputs").as_array().size(), 2u) << query;
  }
}

// A window past the last output is empty with the same totals; a failing sync hint empties only the
// block hash.
TEST_F(ScanFeed, PastTheEndAndWithoutTheHint) {
  // 9000 rounds down to 4 * 2048 = 8192, beyond the 5000 outputs there are. The node's answer has
  // no "outputs" key, and the feed must still give an empty array.
  node_.answer_results("getoutputsrange", {R"({"start":8192,"limit":2048,"total_outs":5000,"tip_height":40})"});
  // Takes the place of the good hint set up by the fixture.
  node_.answer_bodies("getwalletsynchint", {wallet::testing::ScriptedNode::refusal("hint unavailable")});
  const RawAnswer answer = get("/api/v1/client-scan/outputs?start=9000");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const auto window = object_of(answer);
  EXPECT_EQ(window.at("outputs").as_array().size(), 0u);
  EXPECT_EQ(window.at("total_outs").as_int64(), 5000);
  EXPECT_EQ(window.at("aligned_start").as_int64(), 8192);
  EXPECT_EQ(window.at("best_blockhash").as_string(), "");
}

// The first case is a refusal by the node, whose text is passed on. In the second the node
// answers, but "zz" is no hex txid, so the error comes from the client's own check of the record.
TEST_F(ScanFeed, NodeFailuresAnswer502WithTheClientsError) {
  const struct {
    std::string body;  // the node's answer to the window
    std::string error;
  } cases[] = {
      {wallet::testing::ScriptedNode::refusal("outputs unavailable"), "outputs unavailable"},
      {wallet::testing::ScriptedNode::answer(
           R"({"start":0,"limit":2048,"total_outs":1,"tip_height":0,"outputs":[{"gidx":0,"txid":"zz"}]})"),
       "bad txid in output record"},
  };
  for (const auto& c : cases) {
    // Replaces the script of the case before, so each request meets the failure of its own row.
    node_.answer_bodies("getoutputsrange", {c.body});
    const RawAnswer answer = get("/api/v1/client-scan/outputs");
    EXPECT_EQ(answer.status, 502u) << c.error;
    EXPECT_EQ(answer.body, testing::error_body(c.error));
  }

  // A node that drops the call answers the client's transport error, as the client words it.
  node_.lose("getoutputsrange");
  // The same call made directly, with the start and limit the feed uses, supplies the expected
  // text, so the client's wording is not fixed here.
  const auto expected = rpcclient::Client(node_.url(), "", common::testing::kPatience).get_outputs_range(0, 2048);
  // Stops the test here if the call went through, since error() below needs a failed result.
  ASSERT_FALSE(expected.has_value());
  const RawAnswer lost = get("/api/v1/client-scan/outputs");
  EXPECT_EQ(lost.status, 502u);
  EXPECT_EQ(lost.body, testing::error_body(expected.error().message()));

  // A stopped node: the connection's refusal (whose text tells how long the attempt took).
  start(Config{.rpc_url = "http://127.0.0.1:1"});
  // The service and its server have been replaced, so this request meets a node address where the
  // connection is refused, and the scripted node plays no part.
  const RawAnswer down = get("/api/v1/client-scan/outputs");
  EXPECT_EQ(down.status, 502u);
  EXPECT_NE(object_of(down).at("error").as_string(), "");
}

TEST_F(ScanFeed, OnlyGet) {
  const RawAnswer answer = request({.method = "POST", .path = "/api/v1/client-scan/outputs"});
  EXPECT_EQ(answer.status, 405u);
  EXPECT_EQ(answer.body, testing::error_body("method not allowed"));
  // No call for a window shows that the method is refused before the node is troubled.
  EXPECT_EQ(node_.calls("getoutputsrange"), 0);
}

}  // namespace
}  // namespace tarvel::merchant
