/*
 * Implements the "peers" and "mempool" commands, which ask a running node over JSON-RPC and print
 * the answer as text. Both go through one template that parses the shared options, resolves the
 * token, makes a single call and returns either the decoded result or the exit status. The
 * read_json overloads describe how JSON objects map to structs, and larger results are built from
 * the smaller overloads. They stand in several namespaces, next to the types they fill.
 */
#include "tarvel/cli/node_query.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "common/strings.h"
#include "tarvel/cli/secret_flag.h"
#include "tarvel/protocol/params/env_guard.h"

namespace tarvel::p2p {

// Defined in the namespace of its type, where argument-dependent lookup finds it for an
// unqualified call made from another namespace. The key strings are the wire names: renaming a
// member is a local matter, whereas changing a string changes what is read from the node. finish()
// ends the chain and supplies the status.
common::Status read_json(common::json_view::Value json, PeerSnapshot& out) {
  return common::json_view::Fields::of(json, "peerSnapshotRPC")
      .field("addr", out.addr)
      .field("inbound", out.inbound)
      .field("ban_score", out.ban_score)
      .field("last_cmd", out.last_cmd)
      .field("last_ban_trigger", out.last_ban_trigger)
      .field("tx_rate_limited", out.tx_rate_limited)
      .finish();
}

common::Status read_json(common::json_view::Value json, PeerBudget& out) {
  return common::json_view::Fields::of(json, "peerBudget")
      .field("peer", out.peer)
      .field("tokens", out.tokens)
      .field("last_cmd", out.last_cmd)
      .field("last_ban_trigger", out.last_ban_trigger)
      .finish();
}

}  // namespace tarvel::p2p

namespace tarvel::chain {

// The keys must agree with what the node sends for the "adoption" part of its status. Totals,
// rates and shares are taken as reported; none is recomputed from the others here.
common::Status read_json(common::json_view::Value json, RollingStatsSnapshot& out) {
  return common::json_view::Fields::of(json, "adoption")
      .field("window_size", out.window_size)
      .field("blocks_counted", out.blocks_counted)
      .field("start_height", out.start_height)
      .field("end_height", out.end_height)
      .field("tx_total", out.tx_total)
      .field("tx_hybrid", out.tx_hybrid)
      .field("tx_hybrid_rate", out.tx_hybrid_rate)
      .field("inputs_total", out.inputs_total)
      .field("inputs_hybrid", out.inputs_hybrid)
      .field("inputs_hybrid_rate", out.inputs_hybrid_rate)
      .field("verify_cost_total", out.verify_cost_total)
      .field("pqc_cost_total", out.pqc_cost_total)
      .field("pqc_cost_share", out.pqc_cost_share)
      .field("ring_tx_total", out.ring_tx_total)
      .field("ring_tx_rate", out.ring_tx_rate)
      .field("ring_inputs_total", out.ring_inputs_total)
      .field("ring_inputs_rate", out.ring_inputs_rate)
      .field("ring_cost_total", out.ring_cost_total)
      .field("ring_cost_share", out.ring_cost_share)
      .field("verify_cost_per_block", out.verify_cost_per_block)
      .field("verify_budget_max", out.verify_budget_max)
      .field("verify_budget_usage", out.verify_budget_usage)
      .finish();
}

common::Status read_json(common::json_view::Value json, RingVerifyTelemetryBucket& out) {
  return common::json_view::Fields::of(json, "shadowBucket")
      .field("m", out.m)
      .field("samples", out.samples)
      .field("ok", out.ok)
      .field("fail", out.fail)
      .field("avg_ms", out.avg_ms)
      .field("max_ms", out.max_ms)
      .field("cost_ratio", out.cost_ratio)
      .finish();
}

common::Status read_json(common::json_view::Value json, RingVerifyTelemetryAnomaly& out) {
  return common::json_view::Fields::of(json, "shadowAnomaly")
      .field("m", out.m)
      .field("max_ms", out.max_ms)
      .field("threshold_ms", out.threshold_ms)
      .field("message", out.message)
      .finish();
}

// The buckets and the anomaly are structured values themselves, which is why the two overloads
// above exist.
common::Status read_json(common::json_view::Value json, RingVerifyTelemetrySnapshot& out) {
  return common::json_view::Fields::of(json, "shadowRingVerify")
      .field("samples", out.samples)
      .field("ok", out.ok)
      .field("fail", out.fail)
      .field("avg_ms", out.avg_ms)
      .field("buckets", out.buckets)
      .field("anomaly", out.anomaly)
      .finish();
}

}  // namespace tarvel::chain

namespace tarvel::rpc {

// The limits and the labels saying where they came from are separate keys. Their names don't
// follow one pattern: max_source and refill_source belong to the verify budget, while the ring
// settings carry their full prefix.
common::Status read_json(common::json_view::Value json, NodeResourceConfigRPC& out) {
  return common::json_view::Fields::of(json, "nodeResourceConfig")
      .field("verify_budget_max", out.verify_budget_max)
      .field("verify_budget_refill_per_s", out.verify_budget_refill_per_s)
      .field("max_source", out.max_source)
      .field("refill_source", out.refill_source)
      .field("ring_quota_pct", out.ring_quota_pct)
      .field("ring_budget_max", out.ring_budget_max)
      .field("ring_budget_refill_per_s", out.ring_budget_refill_per_s)
      .field("ring_quota_source", out.ring_quota_source)
      .field("ring_cost_base", out.ring_cost_base)
      .field("ring_cost_unit", out.ring_cost_unit)
      .field("ring_cost_base_source", out.ring_cost_base_source)
      .field("ring_cost_unit_source", out.ring_cost_unit_source)
      .finish();
}

common::Status read_json(common::json_view::Value json, DeploymentStatusRPC& out) {
  return common::json_view::Fields::of(json, "deploymentStatus")
      .field("name", out.name)
      .field("bit", out.bit)
      .field("state", out.state)
      .field("progress", out.progress)
      .field("count", out.count)
      .field("threshold", out.threshold)
      .field("window_start", out.window_start)
      .field("window_end", out.window_end)
      .field("remaining", out.remaining)
      .finish();
}

}  // namespace tarvel::rpc

namespace tarvel::cli {

namespace {

using common::json_view::Fields;

// The options "peers" and "mempool" share.
struct QueryOptions {
  // The same address as the node's -rpc default, so a query on the same machine needs no options.
  // Changing one default calls for changing the other.
  std::string rpc = "127.0.0.1:28555";
  SecretFlag token;
  common::Duration timeout = std::chrono::seconds(5);

  // Each member's initial value doubles as the flag's default, so defaults are changed at the
  // declarations above. The flag set writes back into this object, which must therefore stay in
  // place until parsing is done. The variable name matches the default of the node's
  // -rpc-token-env, so one environment setting can serve both sides.
  void register_with(common::FlagSet& flags) {
    flags.string_var(&rpc, "rpc", rpc, "JSON-RPC addr");
    token.register_with(flags, "rpc-token", "TARVEL_RPC_TOKEN", "RPC token (optional)");
    flags.duration_var(&timeout, "timeout", timeout, "RPC timeout");
  }
  std::string url() const { return "http://" + std::string(common::trim_space(rpc)); }
};

// Parses the options and makes the one call; the status to end with when it does not return a
// result.
template <typename T>
std::expected<T, int> query(std::string_view name, std::string_view method, std::span<const std::string> args,
                            const CommandIo& io) {
  // Braces are needed here: with parentheses the line would declare a function taking a
  // std::string called name.
  common::FlagSet flags{std::string(name)};
  QueryOptions options;
  options.register_with(flags);
  // Tested for presence, not for its value, so a status of 0 also ends the command, before the
  // token is looked up or the node contacted.
  if (auto status = parse_flags(flags, args, io)) return std::unexpected(*status);
  auto token = options.token.resolve(params::process_env());
  // log_fatal returns the exit status instead of ending the process, so the error travels back to
  // the caller as the unexpected value.
  if (!token) return std::unexpected(log_fatal(io, token.error().message()));
  auto result = rpc_call_auth<T>(options.url(), secret_text(*token), method, options.timeout);
  if (!result) return std::unexpected(log_fatal(io, result.error().message()));
  // The call's result has a different error type from this function's, so the value is moved out
  // and wrapped again rather than returned as it is.
  return std::move(*result);
}

}  // namespace

common::Status read_json(common::json_view::Value json, RingPoolStatsRPC& out) {
  return Fields::of(json, "ringPoolStatsRPC")
      .field("txs", out.txs)
      .field("bytes", out.bytes)
      .field("evicted_total", out.evicted_total)
      .finish();
}

// mempool_v21 is an object of its own, read through the RingPoolStatsRPC overload above, so both
// pools arrive in one answer.
common::Status read_json(common::json_view::Value json, MempoolStatsRPC& out) {
  return Fields::of(json, "mempoolStatsRPC")
      .field("txs", out.txs)
      .field("bytes", out.bytes)
      .field("evicted_total", out.evicted_total)
      .field("rejected_lowfee_total", out.rejected_lowfee_total)
      .field("mempool_v21", out.mempool_v21)
      .finish();
}

common::Status read_json(common::json_view::Value json, PeerVerifyBudgetRPC& out) {
  return Fields::of(json, "peerVerifyBudget")
      .field("max", out.max)
      .field("refill_per_s", out.refill_per_s)
      .field("peers", out.peers)
      .finish();
}

// The largest of the results: its nested parts rely on the overloads in this namespace and in p2p,
// chain and rpc. A new nested object needs an overload of its own before it can be listed here.
common::Status read_json(common::json_view::Value json, StatusResultRPC& out) {
  return Fields::of(json, "statusResult")
      .field("status", out.status)
      .field("height", out.height)
      .field("bestblockhash", out.bestblockhash)
      .field("fee_per_kb", out.fee_per_kb)
      .field("fee_quote", out.fee_quote)
      .field("net", out.net)
      .field("peer_verify_budget", out.peer_verify_budget)
      .field("node_resource_config", out.node_resource_config)
      .field("deployments", out.deployments)
      .field("adoption", out.adoption)
      .field("shadow_ring_verify", out.shadow_ring_verify)
      .finish();
}

// Writes one tab-separated line per peer, in the order received. An inbound, rate-limited peer
// with ban score 10 ends in "[in,ratelimited]" and shows "ban=10". An empty command or trigger
// still keeps its column, so the number of tabs added stays the same, and an empty list gives a
// message instead of blank output.
std::string format_peers(std::span<const PeerSnapshotRPC> peers) {
  if (peers.empty()) return "(no peers)\n";
  std::string text;
  for (const PeerSnapshotRPC& peer : peers) {
    std::string flags = peer.inbound ? "in" : "out";
    if (peer.tx_rate_limited) flags += ",ratelimited";
    text += fmt::format("{}\tban={}\tlast={}\ttrigger={}\t[{}]\n", peer.addr, peer.ban_score, peer.last_cmd,
                        peer.last_ban_trigger, flags);
  }
  return text;
}

int cmd_peers(std::span<const std::string> args, const CommandIo& io) {
  auto peers = query<std::vector<PeerSnapshotRPC>>("peers", "getpeers", args, io);
  // The failure has already been reported inside query, so only the status is passed on and
  // nothing goes to the output stream.
  if (!peers) return peers.error();
  io.out << format_peers(*peers) << std::flush;
  return 0;
}

int cmd_mempool(std::span<const std::string> args, const CommandIo& io) {
  auto stats = query<MempoolStatsRPC>("mempool", "getmempool", args, io);
  if (!stats) return stats.error();
  // Both pools together: ring transfers are what the node's pools hold (the transparent pool admits
  // nothing); fee refusals are counted by the transparent pool alone.
  const RingPoolStatsRPC& ring = stats->mempool_v21;
  // The casts make the first two sums 64-bit before the addition, so a narrower counter type
  // cannot wrap. With 0 transparent and 7 ring transactions the line starts with "txs=7".
  fmt::print(io.out, "txs={} bytes={} evicted_total={} rejected_lowfee_total={}\n",
             std::uint64_t(stats->txs) + ring.txs, std::uint64_t(stats->bytes) + ring.bytes,
             stats->evicted_total + ring.evicted_total, stats->rejected_lowfee_total);
  // Printing to a stream through fmt does not flush it, so this is done before the command
  // returns.
  io.out.flush();
  return 0;
}

}  // namespace tarvel::cli
