#pragma once
// Tests only: peer nodes whose native pools have scripted proof checks, so that transactions cross
// real peer connections cheaply, and one JSON-RPC call with a bearer token over loopback.

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "common/clock_test_support.h"
#include "common/http_client.h"
#include "common/patience_test_support.h"
#include "tarvel/p2p/node_test_support.h"
#include "tarvel/state/mempool/mempool_test_support.h"
#include "tarvel/state/mempool/mempool_v21.h"
#include "tarvel/state/murokconsensus/coinbase_mint.h"

namespace tarvel::rpc::testing {

// A peer node over a chain of one easy block (the same genesis for every PoolNode, so any two
// complete the handshake) with a native pool over the chain's ring state.
struct PoolNode {
  PoolNode() {
    mempool::MempoolV21Config config;
    config.chain_state = &harness.chain().ring_state();
    config.backend = &murokconsensus::cost_model();
    config.checks = &checks;
    config.log = &pool_log;
    pool.emplace(config);
    harness.services.ring_pool = &*pool;
  }
  p2p::Node& node() { return harness.node(); }

  p2p::testing::NodeHarness harness;
  mempool::testing::ScriptedChecks checks;
  common::Logger pool_log{[](std::string_view) {}};
  std::optional<mempool::MempoolV21> pool;
};

using common::testing::eventually;

// The whole answer body of one request to the server on 127.0.0.1:`port`, sent with
// "Authorization: Bearer <token>" (none when `token` is empty).
inline std::string rpc_call(std::uint16_t port, std::string_view token, std::string_view method,
                            std::string_view params = "[]") {
  common::http::Client client({.timeout = common::testing::kPatience});
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + R"(","params":)" + std::string(params) + "}";
  common::http::ClientRequest request{.method = common::http::Method::post, .url = url, .body = body};
  if (!token.empty()) request.headers.add("Authorization", "Bearer " + std::string(token));
  auto answer = client.send(request);
  EXPECT_TRUE(answer) << answer.error().message();
  return answer ? answer->body : std::string();
}

}  // namespace tarvel::rpc::testing
