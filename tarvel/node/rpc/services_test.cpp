/*
 * Follows a transaction from an HTTP request through the first node's pool to the pool of a
 * second, connected node. One transaction is accepted and must arrive there; another is refused
 * for its cost and must show up in the answer, the rejection log and the later status query, but
 * not at the peer.
 */
#include "tarvel/node/rpc/services.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/hex.h"
#include "tarvel/node/rpc/node_test_support.h"
#include "tarvel/node/rpc/peer_node_test_support.h"

namespace tarvel::rpc {
namespace {

using namespace std::chrono_literals;
using testing::rpc_call;

// Two peer nodes over loopback, the first behind a token server with the real node path: what the
// server accepts reaches the second node's pool, what the pool refuses is answered, logged and
// remembered.
TEST(NodeTxRelay, SubmissionsOverRpcTakeThePeerPath) {
  testing::PoolNode a, b;
  // The first node's pool prices one transaction far above the policy's cost limit.
  const muroknative::Hash32 refused_id = muroknative::tx_id(testing::v3_tx(2, 1000));
  // Recognises the transaction by id, so the cost of 10,000,000 hits that one alone and all others
  // cost 1000.
  a.checks.cost_of = [refused_id](const muroknative::MurokNativeTxV1& tx) -> std::uint64_t {
    return muroknative::tx_id(tx) == refused_id ? 10'000'000 : 1000;
  };
  a.harness.listen = "127.0.0.1:0";
  ASSERT_TRUE(a.node().start());
  auto dialled = p2p::dial_tcp(*a.node().listen_address(), 5s);
  ASSERT_TRUE(dialled) << dialled.error().message();
  // The second node dialled, so its side is outbound and the first node lists the peer as inbound,
  // which the getpeers check below looks for.
  std::jthread outbound = p2p::testing::serve(b.node(), *dialled, /*inbound=*/false);
  // Both sides must have finished the handshake before anything is submitted, or the announcement
  // could find no peer.
  a.harness.events.wait_for("peer handshake ok");
  b.harness.events.wait_for("peer handshake ok");

  const auto peers = node_peer_table(a.node());
  const auto relay = node_tx_relay(a.node());
  // A fixed clock together with UTC makes the logged date the same on every machine, so the whole
  // line can be compared.
  common::FakeClock clock;
  std::vector<std::string> rejections;
  common::Logger rejection_log([&](std::string_view line) { rejections.emplace_back(line); },
                               common::LogPrefix::timestamp, clock, /*utc=*/true);
  // The transparent pool is left null; the adapters are declared before the server and so outlive
  // its method table.
  const NodeServices services{.chain = &a.harness.chain(),
                              .native_pool = &*a.pool,
                              .peers = peers.get(),
                              .relay = relay.get(),
                              .rejection_log = &rejection_log};
  MethodTable methods;
  add_output_methods(methods, services);
  add_pool_methods(methods, services);
  add_status_methods(methods, services);
  Server server({.addr = "127.0.0.1:0", .token = "tok-77"}, std::move(methods));
  ASSERT_TRUE(server.start());

  const std::string unauthorized = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"unauthorized"}})" "\n";
  EXPECT_EQ(rpc_call(server.port(), "", "getpeers"), unauthorized);
  // A proper prefix of the token is refused like a missing one.
  EXPECT_EQ(rpc_call(server.port(), "tok-7", "getpeers"), unauthorized);
  EXPECT_NE(rpc_call(server.port(), "tok-77", "getpeers").find(R"("inbound":true)"), std::string::npos);

  const common::Bytes accepted = testing::v3_tx_bytes(1, 1000);
  const muroknative::Hash32 accepted_id = muroknative::tx_id(testing::v3_tx(1, 1000));
  const std::string answer = rpc_call(server.port(), "tok-77", "sendrawmuroknativetransaction",
                                      R"([")" + common::to_hex(accepted) + R"("])");
  EXPECT_NE(answer.find(R"("result":{"accepted":true,"state":"pending","txid":")" + common::to_hex(accepted_id)),
            std::string::npos)
      << answer;
  // Polls, because the announcement reaches the second node on other threads after the answer has
  // been sent.
  EXPECT_TRUE(testing::eventually([&] { return b.pool->has_tx(accepted_id); }));

  // Refused by the first node's pool, so never announced.
  const std::string refused_hex = common::to_hex(refused_id);
  const std::string reason = "policy_cost: tx cost too high";
  EXPECT_EQ(rpc_call(server.port(), "tok-77", "sendrawmuroknativetransaction",
                     R"([")" + common::to_hex(testing::v3_tx_bytes(2, 1000)) + R"("])"),
            R"({"jsonrpc":"2.0","id":1,)" + testing::rpc_error(-32000, reason) + "}\n");
  // Equality on the whole vector also proves that the accepted transaction logged nothing.
  EXPECT_EQ(rejections, std::vector<std::string>{"2023/11/14 22:13:20 [RPC][sendrawmuroknativetransaction] rejected txid=" +
                                                 refused_hex + " reason=" + reason + "\n"});
  const std::string status = rpc_call(server.port(), "tok-77", "gettxstatus", R"([")" + refused_hex + R"("])");
  EXPECT_NE(status.find(R"("location":"rejected","reason":")" + reason + R"(","state":"rejected")"), std::string::npos)
      << status;
  // The one transaction is the accepted one.
  EXPECT_EQ(b.pool->info().txs, 1u);

  // The RPC server stops first, so no handler is still using the node. The second node stops
  // before the join, since the thread is running its connection.
  server.stop();
  b.node().stop();
  outbound.join();
  a.node().stop();
}

}  // namespace
}  // namespace tarvel::rpc
