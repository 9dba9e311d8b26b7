/*
 * Runs the two RPC adapters against a scripted node that replies with canned JSON. The cases
 * separate an output that is missing from a call that failed, and check the request the decoy
 * selector sends. Null clients and a port nobody listens on cover failures without an answer.
 */
#include "tarvel/wallet/send/rpc_lookup.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/expected_test_support.h"
#include "common/hex.h"
#include "common/net.h"
#include "common/patience_test_support.h"
#include "tarvel/node/rpcclient/scripted_node_test_support.h"

namespace tarvel::wallet {
namespace {

using common::testing::error_of;
using namespace std::chrono_literals;
using rpcclient::testing::ScriptedNode;

std::string hex32(std::uint8_t byte) {
  muroknative::Hash32 hash;
  hash.fill(byte);
  return common::to_hex(hash);
}

std::string output_json(std::uint64_t gidx, std::string_view ecdh) {
  // Doubled braces are fmt's escape for literal ones, so the text starts {"gidx":3 when gidx is 3.
  return fmt::format(
      R"({{"gidx":{},"height":4,"txid":"{}","vout":1,"one_time_pub":"{}","commitment":"{}","ecdh_info":"{}"}})", gidx,
      hex32(0x11), hex32(0x22), hex32(0x44), ecdh);
}

TEST(RpcLookup, OutputResolverTreatsInvalidParamsAsNotFound) {
  ScriptedNode node;
  const rpcclient::Client client(node.url(), "", common::testing::kPatience);
  RpcOutputResolver resolver(&client);

  node.answer_result("getoutputbygidx", output_json(3, "01"));
  auto found = resolver.get_output_by_gidx(3);
  // Two layers are checked: the call succeeded, and it found an output.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->ecdh_info, common::Bytes{1});

  // Code -32602 must give a success holding nothing, while -32000 further down must surface as an
  // error with the node's message.
  node.answer("getoutputbygidx", R"({"error":{"code":-32602,"message":"unknown gidx"}})");
  auto missing = resolver.get_output_by_gidx(3);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  node.answer("getoutputbygidx", R"({"error":{"code":-32000,"message":"store read failed"}})");
  EXPECT_EQ(error_of(resolver.get_output_by_gidx(3)).message(), "store read failed");

  std::uint16_t closed_port = 0;
  {
    // Port 0 lets the system pick a free port. The listener closes at the end of this block, so
    // the connection made to that port below should be refused.
    auto listener = common::net::Listener::listen("127.0.0.1:0");
    ASSERT_TRUE(listener);
    closed_port = (*listener)->port();
  }
  const rpcclient::Client unreachable("http://127.0.0.1:" + std::to_string(closed_port), "", 5s);
  auto transport = RpcOutputResolver(&unreachable).get_output_by_gidx(3);
  ASSERT_FALSE(transport);
  // Only the start is compared, since the port and the system's error text vary.
  EXPECT_TRUE(transport.error().message().starts_with("POST http://127.0.0.1:")) << transport.error().message();

  EXPECT_EQ(error_of(RpcOutputResolver(nullptr).get_output_by_gidx(1)).message(), "nil rpc client");
  EXPECT_EQ(error_of(RpcDecoySelector(nullptr).select_decoys(1, {})).message(), "nil rpc client");
}

TEST(RpcLookup, DecoySelectorAsksTheNodeWithItsExclusions) {
  ScriptedNode node;
  const rpcclient::Client client(node.url(), "", common::testing::kPatience);
  node.answer_result("getdecoys", R"([{"gidx":8,"height":2,"txid":")" + hex32(0x55) + R"("}])");
  RpcDecoySelector selector(&client);
  const std::vector<std::uint64_t> exclude = {4, 9};
  auto decoys = selector.select_decoys(1, exclude);
  ASSERT_TRUE(decoys) << decoys.error().message();
  // The whole body is compared, which pins the parameter order: the count first, then the
  // exclusions as a nested array. The id is 1 because this is the client's first call.
  EXPECT_EQ(node.requests().back().body, R"({"id":1,"jsonrpc":"2.0","method":"getdecoys","params":[1,[4,9]]})");
  decoy::DecoyRef expected{.gidx = 8, .height = 2};
  expected.txid.fill(0x55);
  // Comparing whole vectors also checks that exactly one decoy came back.
  EXPECT_EQ(*decoys, std::vector<decoy::DecoyRef>{expected});

  node.answer("getdecoys", R"({"error":{"code":-32000,"message":"insufficient full-network decoys"}})");
  EXPECT_EQ(error_of(selector.select_decoys(1, exclude)).message(), "insufficient full-network decoys");
}

}  // namespace
}  // namespace tarvel::wallet
