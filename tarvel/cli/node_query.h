#pragma once
// Looking at a running node through its JSON-RPC interface: the answers of "getpeers",
// "getmempool" and "getstatus" as the command line reads them, the one call that fetches any of
// them, and the "peers" and "mempool" commands.
//
// Answers are read as the node's client reads every answer (tarvel/node/rpcclient/client.h): the
// HTTP status is not looked at, an empty body (the node's refusal of a missing or wrong token) fails
// to decode, and the node's error object fails the call with its message. Keys not listed here are
// ignored; missing ones leave their fields zero, empty or null.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "common/json_view.h"
#include "tarvel/cli/command.h"
#include "tarvel/node/rpc/status_methods.h"
#include "tarvel/node/rpcclient/client.h"
#include "tarvel/p2p/node.h"
#include "tarvel/state/chain/ring_verify_telemetry.h"
#include "tarvel/state/chain/rolling_stats.h"

// The reading side of records whose writing side is the node's: the peer table and verification
// budgets, and the resource settings, deployment rows, adoption statistics and ring verification
// telemetry of "getstatus". A record read from JSON starts from the type's own defaults (an adoption
// record without "end_height" reads as -1, an anomaly without "threshold_ms" as the built-in 50 ms).
namespace tarvel::p2p {
common::Status read_json(common::json_view::Value json, PeerSnapshot& out);
common::Status read_json(common::json_view::Value json, PeerBudget& out);
}  // namespace tarvel::p2p
namespace tarvel::chain {
common::Status read_json(common::json_view::Value json, RollingStatsSnapshot& out);
common::Status read_json(common::json_view::Value json, RingVerifyTelemetryBucket& out);
common::Status read_json(common::json_view::Value json, RingVerifyTelemetryAnomaly& out);
common::Status read_json(common::json_view::Value json, RingVerifyTelemetrySnapshot& out);
}  // namespace tarvel::chain
namespace tarvel::rpc {
common::Status read_json(common::json_view::Value json, NodeResourceConfigRPC& out);
common::Status read_json(common::json_view::Value json, DeploymentStatusRPC& out);
}  // namespace tarvel::rpc

namespace tarvel::cli {

using PeerSnapshotRPC = p2p::PeerSnapshot;

// The "getmempool" answer: the transparent pool's counters, and under "mempool_v21" those of the
// pool of ring transfers.
struct RingPoolStatsRPC {
  std::uint64_t txs = 0;
  std::uint64_t bytes = 0;
  std::uint64_t evicted_total = 0;
};
struct MempoolStatsRPC {
  std::int64_t txs = 0;
  std::int64_t bytes = 0;
  std::uint64_t evicted_total = 0;
  std::uint64_t rejected_lowfee_total = 0;
  RingPoolStatsRPC mempool_v21{};
};

// ---- the "getstatus" answer ----

struct PeerVerifyBudgetRPC {
  std::uint64_t max = 0;
  std::uint64_t refill_per_s = 0;
  std::vector<p2p::PeerBudget> peers;  // fewest tokens first, as the node sends them
};

struct StatusResultRPC {
  std::string status;
  std::int64_t height = 0;
  std::string bestblockhash;
  std::int64_t fee_per_kb = 0;
  rpcclient::FeeQuote fee_quote;
  std::string net;
  std::optional<PeerVerifyBudgetRPC> peer_verify_budget;
  std::optional<rpc::NodeResourceConfigRPC> node_resource_config;
  std::vector<rpc::DeploymentStatusRPC> deployments;
  std::optional<chain::RollingStatsSnapshot> adoption;  // rates and shares are fractions of 1
  std::optional<chain::RingVerifyTelemetrySnapshot> shadow_ring_verify;
};

common::Status read_json(common::json_view::Value json, RingPoolStatsRPC& out);
common::Status read_json(common::json_view::Value json, MempoolStatsRPC& out);
common::Status read_json(common::json_view::Value json, PeerVerifyBudgetRPC& out);
common::Status read_json(common::json_view::Value json, StatusResultRPC& out);

// The result of one answer body, read as rpc_call_auth reads it (zero values when the answer has no
// result). Errors: the JSON reader's, the node's error message, a member of the wrong type.
template <typename T>
common::Result<T> decode_rpc_reply(std::string_view body) {
  T result{};
  auto read = rpcclient::read_answer(body, [&result](common::json_view::Value value) {
    return common::json_view::decode(value, result);
  });
  if (!read) return common::fail(read.error().error);
  return result;
}

// One JSON-RPC call of `method` with an empty parameter list, posted to `url` with the trimmed
// `token` as a bearer token when it is not empty; `timeout` bounds the whole exchange. Errors: the
// request's (a URL no request can be formed from, a refused connection, the time-out) and
// decode_rpc_reply's.
template <typename T>
common::Result<T> rpc_call_auth(std::string_view url, std::string_view token, std::string_view method,
                                common::Duration timeout) {
  const rpcclient::Client client(url, token, timeout);
  T result{};
  auto called = client.call(method, "[]", [&result](common::json_view::Value value) {
    return common::json_view::decode(value, result);
  });
  if (!called) return common::fail(called.error().error);
  return result;
}

// The peer table, one line per peer in the node's order, or "(no peers)".
std::string format_peers(std::span<const PeerSnapshotRPC> peers);

// "peers" and "mempool": options -rpc (host:port, no scheme), -rpc-token with its -file and -env
// siblings, -timeout. A failed call is a fatal logger line and status 1. "mempool" prints the
// counters of the transparent pool and the pool of ring transfers added together.
int cmd_peers(std::span<const std::string> args, const CommandIo& io);
int cmd_mempool(std::span<const std::string> args, const CommandIo& io);

}  // namespace tarvel::cli
