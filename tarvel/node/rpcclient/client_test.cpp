/*
 * Runs the client against HTTP servers on loopback and checks both ends of a call: the value or
 * error the caller gets, and the request the node recorded. In most tests a ScriptedNode is given
 * the answer for a method first, then the client calls it. A scripted answer stands until the same
 * method is scripted again, and forget() drops only the recorded requests, so tests call it before
 * they count requests or read the first one. The token test uses the real rpc::Server, and the
 * size test writes raw bytes to its connection.
 */
#include "tarvel/node/rpcclient/client.h"

#include <gtest/gtest.h>

#include <future>
#include <variant>

#include "common/clock_test_support.h"
#include "common/expected_test_support.h"
#include "common/hex.h"
#include "common/patience_test_support.h"
#include "tarvel/node/rpc/server.h"
#include "tarvel/node/rpcclient/scripted_node_test_support.h"
#include "tarvel/protocol/muroknative/murok_tx.h"

namespace tarvel::rpcclient {
namespace {

using common::testing::error_of;

namespace http = common::http;
namespace json_view = common::json_view;
using namespace std::chrono_literals;

using testing::ScriptedNode;

// A hash of one repeated byte, so that each field of a record can have its own value and a
// mixed-up field shows at once. It cannot show a reversed byte order, since both orders look the
// same.
muroknative::Hash32 filled(std::uint8_t byte) {
  muroknative::Hash32 hash;
  hash.fill(byte);
  return hash;
}
std::string hex32(std::uint8_t byte) { return common::to_hex(filled(byte)); }

TEST(RpcClient, ConstructionTrimsAndDefaultsTheTimeout) {
  const Client client(" http://127.0.0.1:1/ \n", "\ttok ", 0s);
  EXPECT_EQ(client.url(), "http://127.0.0.1:1/");
  EXPECT_EQ(client.token(), "tok");
  EXPECT_EQ(client.timeout(), 10s);
  // A negative time-out takes the same default as zero, while the positive one below is kept.
  EXPECT_EQ(Client("u", "", -5s).timeout(), 10s);
  EXPECT_EQ(Client("u", "", 3s).timeout(), 3s);

  // The blanks are trimmed before the check, so this URL counts as empty and the call fails
  // without any server to reach.
  auto empty = Client("  ", "", 1s).get_block_count();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "rpc url is empty");
}

TEST(RpcClient, PostsOneEnvelopeToTheUrlWithTheToken) {
  ScriptedNode node;
  // "extra" is a key TxStatus does not have, and decoding must pass over it. The keys missing here
  // leave their fields at zero or empty, which the comparison below relies on.
  node.answer_result("gettxstatus", R"({"state":"confirmed","location":"chain","txid":"ab","height":7,"extra":1})");
  // Only the first byte of this hash is set, so the parameter sent is "ab" followed by 62 zeros.
  // That pins the byte order of the hex text.
  auto status = Client(node.url(), "secret", common::testing::kPatience).get_tx_status(muroknative::Hash32{0xAB});
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, (TxStatus{.state = "confirmed", .location = "chain", .txid = "ab", .height = 7}));

  auto requests = node.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].request.method, "POST");
  EXPECT_EQ(requests[0].request.target, "/rpc");
  EXPECT_EQ(requests[0].request.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].request.headers.get("Authorization"), "Bearer secret");
  EXPECT_EQ(requests[0].body, R"({"id":1,"jsonrpc":"2.0","method":"gettxstatus","params":["ab)" + std::string(62, '0') + "\"]}");

  // Without this, requests[0] below would still be the gettxstatus call.
  node.forget();
  node.answer_result("sendrawmuroknativetransaction", R"({"accepted":true,"state":"pending","txid":"t","wtxid":"w"})");
  // The empty token must leave the Authorization header out altogether, and the white space around
  // the hex must not reach the node.
  auto sent = Client(node.url(), "", common::testing::kPatience).send_raw_murok_native_transaction("  00ff\n");
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->accepted);
  EXPECT_EQ(sent->wtxid, "w");
  requests = node.requests();
  EXPECT_FALSE(requests[0].request.headers.get("Authorization"));
  EXPECT_EQ(requests[0].body, R"({"id":1,"jsonrpc":"2.0","method":"sendrawmuroknativetransaction","params":["00ff"]})");
}

// Each row gives the node's whole answer, the count or error text expected, and the number of
// requests the client makes. A first answer that cannot be read as an unsigned integer costs a
// second request: 12.7 fails the first reading, is fetched again and gives 12. An error object or
// an empty body is also asked for twice, while an envelope without a result succeeds at once with
// 0.
TEST(RpcClient, BlockCountAsksAgainWhenTheAnswerIsNoUnsignedInteger) {
  ScriptedNode node;
  const Client client(node.url(), "", common::testing::kPatience);
  const struct {
    std::string body;  // the whole answer
    std::variant<std::uint64_t, std::string> expected;
    std::size_t requests;
  } cases[] = {
      {R"({"result":12})", 12u, 1},
      {R"({"jsonrpc":"2.0","id":1})", 0u, 1},  // no result: nothing to read
      {R"({"result":-1})", "node not ready", 2},
      {R"({"result":12.7})", 12u, 2},
      {R"({"result":"5"})", "unexpected getblockcount result type string", 2},
      {R"({"result":true})", "unexpected getblockcount result type bool", 2},
      {R"({"result":[1]})", "unexpected getblockcount result type []interface {}", 2},
      {R"({"result":{"h":1}})", "unexpected getblockcount result type map[string]interface {}", 2},
      {R"({"error":{"code":-32603,"message":"chain unavailable"},"result":5})", "chain unavailable", 2},
      {"", "unexpected end of JSON input", 2},
  };
  for (const auto& c : cases) {
    // The request count is checked for each row, so those of the row before must go.
    node.forget();
    node.answer("getblockcount", c.body);
    auto count = client.get_block_count();
    if (std::holds_alternative<std::uint64_t>(c.expected)) {
      EXPECT_EQ(count, std::get<std::uint64_t>(c.expected)) << c.body;
    } else {
      // A failed ASSERT leaves the whole test, not just this row, so the error is not read from a
      // call that succeeded.
      ASSERT_FALSE(count) << c.body;
      EXPECT_EQ(count.error().message(), std::get<std::string>(c.expected)) << c.body;
    }
    EXPECT_EQ(node.requests().size(), c.requests) << c.body;
  }
}

TEST(RpcClient, AnswerEnvelopes) {
  ScriptedNode node;
  const Client client(node.url(), "", common::testing::kPatience);
  // The fields start with values of their own, so the checks below can tell an untouched
  // destination from a written one.
  SyncHint hint{.out_count = 9, .best_blockhash = "kept"};

  // The answer carries an error and a result together. The error must win, and out_count must stay
  // 9 instead of becoming 1.
  node.answer("getwalletsynchint", R"({"error":{"code":-32602,"message":"bad hash"},"result":{"out_count":1}})");
  auto both = client.call_into("getwalletsynchint", std::vector<int>{}, hint);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "bad hash");
  EXPECT_EQ(both.error().rpc, (rpc::RpcError{-32602, "bad hash"}));
  EXPECT_EQ(hint.out_count, 9u);

  // With no message to show, the text is built from the code.
  node.answer("getwalletsynchint", R"({"error":{"code":-5}})");
  auto code_only = client.call_into("getwalletsynchint", std::vector<int>{}, hint);
  ASSERT_FALSE(code_only);
  EXPECT_EQ(code_only.error().message(), "rpc error code=-5");

  // An answer with neither result nor error is a success that writes nothing.
  node.answer("getwalletsynchint", R"({"jsonrpc":"2.0","id":1})");
  EXPECT_TRUE(client.call_into("getwalletsynchint", std::vector<int>{}, hint));
  EXPECT_EQ(hint.best_blockhash, "kept");

  // The tip is unsigned, so -1 fails in decoding. The node sent no error object, which is why the
  // error's rpc part is empty: a caller can tell the two kinds of failure apart by it.
  node.answer("getwalletsynchint", R"({"result":{"out_count":3,"tip_height":-1}})");
  auto unsigned_tip = client.call_into("getwalletsynchint", std::vector<int>{}, hint);
  ASSERT_FALSE(unsigned_tip);
  EXPECT_EQ(unsigned_tip.error().message(), "json: cannot unmarshal number -1 into Go value of type uint64");
  EXPECT_FALSE(unsigned_tip.error().rpc);

  node.answer("getwalletsynchint", "<html>");
  auto not_json = client.call_into("getwalletsynchint", std::vector<int>{}, hint);
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().message(), "invalid character '<' looking for beginning of value");
}

TEST(RpcClient, RecordsWriteTheirKeysInOrderLeavingOutEmptyOnes) {
  // An empty state is still written, while height, confirmations and the other fields marked as
  // omitted when empty vanish.
  EXPECT_EQ(common::to_json(TxStatus{.location = "mempool_v21", .txid = "ab", .fee = 5, .vweight = 7}).value(),
            R"({"state":"","location":"mempool_v21","txid":"ab","fee":5,"vweight":7})");
  // Zeros of the fields the node sends stay in the quote. Of the fields callers may fill, only
  // ring_max_tx_cost is set and so written. The outer min_relay_feerate is zero and left out too.
  EXPECT_EQ(common::to_json(EstimateFeeResult{.fee_per_kb = 1500,
                                              .fee_quote = {.min_relay_per_kb = 409, .congestion_mult = 1.5, .ring_max_tx_cost = 2},
                                              .ring_policy = {.cost_to_weight = 4}})
                .value(),
            R"({"fee_per_kb":1500,"fee_quote":{"min_relay_per_kb":409,"target_p75_per_kb":0,"mempool_bytes":0,)"
            R"("congestion_mult":1.5,"final_per_kb":0,"ring_max_tx_cost":2},"ring_policy":{"cost_to_weight":4,)"
            R"("max_tx_vweight":0,"max_tx_cost":0}})");
  // The decoded output holds a byte 9 that must not show up: the JSON takes ecdh_info from the
  // text field alone.
  EXPECT_EQ(common::to_json(OutputRecord{.gidx = 1, .txid = "t", .ecdh_info = "e", .output = {.ecdh_info = {9}}}).value(),
            R"({"gidx":1,"height":0,"txid":"t","vout":0,"one_time_pub":"","commitment":"","ecdh_info":"e"})");
}

// A real server refuses the token with a JSON-RPC error object, so the caller gets a code to test
// and not the reader's error for an empty body.
TEST(RpcClient, AWrongTokenIsReportedAsUnauthorized) {
  rpc::MethodTable methods;
  methods["getblockcount"] = {rpc::Access::both, [](json_view::Value) -> rpc::MethodResult { return "5"; }};
  // Port 0 lets the system pick a free port, which is read back from the server once it has
  // started.
  rpc::Server server({.addr = "127.0.0.1:0", .token = "right"}, std::move(methods));
  ASSERT_TRUE(server.start());
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(Client(url, "right", common::testing::kPatience).get_block_count(), 5u);
  auto refused = Client(url, "wrong", common::testing::kPatience).get_block_count();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unauthorized");
  EXPECT_EQ(refused.error().rpc, (rpc::RpcError{rpc::kUnauthorized, "unauthorized"}));
}

// The answer announces 128 MiB and one byte; the client refuses it before reading the body.
TEST(RpcClient, RefusesAnswersOver128MiB) {
  auto server = http::Server::start({}, [](http::Exchange& exchange) {
    (void)exchange.read_body(1 << 20);
    // Taking over the connection lets the handler write a response head whose length does not
    // match what it sends.
    auto conn = exchange.take_over();
    ASSERT_TRUE(conn);
    // The length announced is 134217729, one more than the limit, but a single body byte follows.
    // The refusal must therefore come from the header and not from counting bytes.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxResponseBytes + 1) + "\r\n\r\n{";
    (void)(*conn)->write_all(common::as_bytes(head));
  });
  ASSERT_TRUE(server);
  auto count =
      Client("http://127.0.0.1:" + std::to_string((*server)->port()), "", common::testing::kPatience).get_block_count();
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message(), "rpc response too large");
}

// One record as the node would write it, with blanks around the txid to show that the hex fields
// are trimmed. The commitment and ecdh_info are passed as text so that a test can spoil them.
std::string output_json(std::uint64_t gidx, std::string_view commitment, std::string_view ecdh) {
  return fmt::format(R"({{"gidx":{},"height":4,"txid":" {} ","vout":1,"one_time_pub":"{}","commitment":"{}","ecdh_info":"{}"}})",
                     gidx, hex32(0x11), hex32(0x22), commitment, ecdh);
}

TEST(RpcClient, OutputRecordsAreDecodedFromTheirHex) {
  ScriptedNode node;
  const Client client(node.url(), "", common::testing::kPatience);
  // The first record has an empty ecdh_info, which is valid and decodes to no bytes; the second
  // has two bytes.
  node.answer_result("getoutputsrange", R"({"start":5,"limit":2,"total_outs":9,"tip_height":4,"outputs":[)" +
                                            output_json(5, hex32(0x33), "") + "," + output_json(6, hex32(0x33), "a0b1") + "]}");
  auto range = client.get_outputs_range(5, 2);
  ASSERT_TRUE(range) << range.error().message();
  EXPECT_EQ(node.requests().back().body, R"({"id":1,"jsonrpc":"2.0","method":"getoutputsrange","params":[5,2]})");
  ASSERT_EQ(range->outputs.size(), 2u);
  EXPECT_EQ(range->total_outs, 9u);
  EXPECT_EQ(range->outputs[0].txid32, filled(0x11));
  EXPECT_EQ(range->outputs[0].output.one_time_pub, filled(0x22));
  EXPECT_EQ(range->outputs[0].output.commitment, filled(0x33));
  EXPECT_TRUE(range->outputs[0].output.ecdh_info.empty());
  EXPECT_EQ(range->outputs[1].output.ecdh_info, (common::Bytes{0xa0, 0xb1}));

  // The rows spoil a field by length (62 digits), by an odd digit count, by characters that are
  // not hex, and by leaving it empty. The last two records lack later fields as well, so they also
  // fix the order of the checks: txid, then one_time_pub, then commitment.
  const struct {
    std::string record;
    std::string error;
  } bad[] = {
      {output_json(7, hex32(0x33).substr(2), ""), "bad commitment in output record"},
      {output_json(7, hex32(0x33), "abc"), "bad ecdh_info in output record"},
      {R"({"txid":"zz"})", "bad txid in output record"},
      {R"({"txid":")" + hex32(1) + R"(","one_time_pub":""})", "bad one_time_pub in output record"},
  };
  for (const auto& c : bad) {
    node.answer_result("getoutputbygidx", c.record);
    auto record = client.get_output_by_gidx(7);
    ASSERT_FALSE(record) << c.record;
    EXPECT_EQ(record.error().message(), c.error);
  }

  // A node without a tip reports -1, which the unsigned tip_height cannot hold, so the call fails
  // even though the list of outputs is empty.
  node.answer_result("getoutputsrange", R"({"start":0,"limit":256,"total_outs":0,"tip_height":-1,"outputs":[]})");
  auto no_tip = client.get_outputs_range(0, 0);
  ASSERT_FALSE(no_tip);
  EXPECT_EQ(no_tip.error().message(), "json: cannot unmarshal number -1 into Go value of type uint64");
}

TEST(RpcClient, DecoysSendNullWithoutExclusions) {
  ScriptedNode node;
  const Client client(node.url(), "", common::testing::kPatience);
  // The first entry's one_time_pub is no hex at all and does no harm, since a decoy is read from
  // its gidx, height and txid.
  node.answer_result("getdecoys", R"([{"gidx":8,"height":2,"txid":")" + hex32(0x55) + R"(","one_time_pub":"x"},{"gidx":3,"height":1,"txid":")" +
                                      hex32(0x66) + R"("}])");
  auto decoys = client.get_decoys(2, std::nullopt);
  ASSERT_TRUE(decoys) << decoys.error().message();
  EXPECT_EQ(node.requests().back().body, R"({"id":1,"jsonrpc":"2.0","method":"getdecoys","params":[2,null]})");
  ASSERT_EQ(decoys->size(), 2u);
  EXPECT_EQ((*decoys)[0].gidx, 8u);
  EXPECT_EQ((*decoys)[0].height, 2u);
  EXPECT_EQ((*decoys)[1].txid[31], 0x66);

  // The answer scripted above still stands; only the request matters here.
  const std::vector<std::uint64_t> exclude = {4, 9};
  ASSERT_TRUE(client.get_decoys(2, exclude));
  EXPECT_EQ(node.requests().back().body, R"({"id":1,"jsonrpc":"2.0","method":"getdecoys","params":[2,[4,9]]})");

  // Four digits are valid hex but give 2 bytes, not the 32 of a txid.
  node.answer_result("getdecoys", R"([{"gidx":8,"height":2,"txid":"abcd"}])");
  auto bad_txid = client.get_decoys(1, std::nullopt);
  ASSERT_FALSE(bad_txid);
  EXPECT_EQ(bad_txid.error().message(), "bad decoy txid");
}

TEST(RpcClient, WaitReadyPollsUntilTheNodeAnswersOrTheCallerStops) {
  ScriptedNode node;
  const Client client(node.url(), "", common::testing::kPatience);
  // A tip of -1 reads as "node not ready", and each poll costs two requests because the count is
  // asked for again.
  node.answer_result("getblockcount", "-1");
  common::FakeClock fake;
  common::testing::SleepCountingClock clock(fake);
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] { return client.wait_ready(0s, stop.get_token(), clock); });
  // Once the waiter sleeps, its first poll is over and the number of requests holds still to be
  // checked.
  fake.wait_for_sleepers(1);
  EXPECT_EQ(node.requests().size(), 2u);  // the count and the second look at it
  clock.step_loop(1s);                    // a zero interval waits a second
  EXPECT_EQ(node.requests().size(), 4u);
  // The fake clock is not moved again, so it is the stop request that has to end the wait.
  stop.request_stop();
  auto stopped = waiting.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "context canceled");

  // Height 0 already counts as ready. The first poll succeeds, so the fake clock need not advance.
  node.answer_result("getblockcount", "0");
  EXPECT_TRUE(client.wait_ready(1s, {}, fake));
}

TEST(RpcClient, HexParsers) {
  const std::string digits = hex32(0xC3);
  EXPECT_EQ(parse_hex32(" " + digits + "\n").value()[0], 0xC3);
  // The bad texts are one byte short, one byte long, of the right length with a character that is
  // no hex digit, and empty.
  for (const std::string& bad : {digits.substr(2), digits + "00", "g" + digits.substr(1), std::string()}) {
    auto refused = parse_hex32(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "bad 32-byte hex");
  }

  // The fields hold different values, so a swap or a loss on the way through the hex text would
  // break the comparison.
  muroknative::MurokNativeTxV1 tx;
  tx.version = 2;
  tx.vin.push_back({muroknative::Hash32{1}, {4, 5}, muroknative::Hash32{2}});
  tx.vout.push_back({muroknative::Hash32{3}, muroknative::Hash32{4}, common::Bytes{5, 6}});
  tx.fee = 9;
  const std::string hex = common::to_hex(muroknative::serialize_full(tx));
  EXPECT_EQ(parse_ring_tx("\t" + hex + " "), tx);
  // Two more digits make a whole extra byte, which is found only after the transaction has been
  // read. One more digit already fails in the hex reader.
  EXPECT_EQ(error_of(parse_ring_tx(hex + "00")).message(), "unexpected trailing data in raw muroknative tx");
  EXPECT_EQ(error_of(parse_ring_tx(hex + "0")).message(), "encoding/hex: odd length hex string");
  // Eight digits are 4 bytes, too few for a transaction. The expected text is taken from the
  // transaction reader itself, since its error must come through unchanged.
  EXPECT_EQ(error_of(parse_ring_tx(hex.substr(0, 8))).message(),
            error_of(muroknative::parse_murok_native_tx(common::from_hex(hex.substr(0, 8)).value())).message());
}

}  // namespace
}  // namespace tarvel::rpcclient
