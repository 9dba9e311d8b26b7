/*
 * Answers questions about the pools, fees and mining, and takes in native transactions, by joining
 * the chain's tip and parameters with what the pools and the relay report. The pools and the relay
 * may each be absent: reads then fall back to default figures, an unset list or "not_found", while
 * submitting and rebroadcasting are refused. A submission is parsed, handed to the relay if there
 * is one and otherwise straight to the native pool, and a rejection is both logged and returned.
 * The fee quote is gathered here and computed by a separate overload that sees only its inputs.
 */
#include "tarvel/node/rpc/pool_methods.h"

#include "common/hex.h"
#include "common/strings.h"
#include "tarvel/node/rpc/method_support.h"
#include "tarvel/protocol/muroknative/murok_tx.h"

namespace tarvel::rpc {
namespace {

namespace json_view = common::json_view;
using namespace detail;  // the shared helpers of the method modules

constexpr std::string_view kRebroadcastMarker = "TARVEL_MEMPOOL_REBROADCAST_RPC_CR5T=1";
constexpr std::string_view kMiningNote = "read-only mining/mempool diagnostics; enable node with -mine to actually mine";

// Gives default figures when there is no native pool, so callers can report or use them without a
// null check of their own.
mempool::InfoV21 native_info(const NodeServices& s) {
  return s.native_pool ? s.native_pool->info() : mempool::InfoV21{};
}

// The fallback logger is built once, on the first call, and lives until the program ends, so
// returning a reference to it is sound.
common::Logger& rejection_log(const NodeServices& s) {
  static common::Logger standard_error(common::stderr_sink(), common::LogPrefix::timestamp);
  return s.rejection_log ? *s.rejection_log : standard_error;
}

// Sent as a normal result, not an error, so a caller has to look at "location" to learn that the
// transaction is missing.
JsonMap not_found(const chain::Hash& txid, std::string_view marker) {
  return {{"location", raw("not_found")}, {"txid", raw(common::to_hex(txid))}, {"marker", raw(marker)}};
}

MethodResult estimate_fee(const NodeServices& s) {
  // The reader is a temporary, so its lock ends with this statement and compute_fee_quote takes
  // its own afterwards. A block may arrive in between; the quote still uses the tip read here, or
  // -1 for an empty chain.
  const std::int64_t tip = detail::read_tip(*s.chain->read()).height.value_or(-1);
  const FeeQuote quote = compute_fee_quote(s, tip);
  // Stays empty without a native pool, so "ring_policy" is present in the answer either way.
  JsonMap policy;
  if (s.native_pool) {
    const mempool::PolicyV21& p = s.native_pool->policy();
    policy = {{"cost_to_weight", raw(p.cost_to_weight)},
              {"max_tx_vweight", raw(p.max_tx_vweight)},
              {"max_tx_cost", raw(p.max_tx_cost)}};
  }
  // "fee_per_kb" repeats the quote's final figure at the top level; both come from the same quote
  // and cannot differ.
  return result_json(JsonMap{{"fee_per_kb", raw(quote.final_per_kb)},
                             {"fee_quote", raw(quote)},
                             {"min_relay_feerate", raw(s.chain->params().min_relay_fee_rate)},
                             {"ring_policy", raw(policy)}});
}

MethodResult get_mempool(const NodeServices& s) {
  // Read before the chain lock is taken, so these figures and the native pool's may belong to
  // slightly different moments.
  const mempool::TransparentPoolStats transparent =
      s.transparent_pool ? s.transparent_pool->stats() : mempool::TransparentPoolStats{};
  const auto held = s.chain->read();
  return result_json(JsonMap{{"txs", raw(transparent.txs)},
                             {"bytes", raw(transparent.bytes)},
                             {"evicted_total", raw(transparent.evicted_total)},
                             {"rejected_lowfee_total", raw(transparent.rejected_lowfee_total)},
                             {"mempool_v21", raw(native_info(s))},
                             {"marker", raw(mempool::kDiagnosticsMarker)}});
}

// The transaction of a submission's params: the first element, a string of hex (any other value
// reads as empty), trimmed. The hex is read where it lies in the request body, and its bytes are
// released once parsed, so a submission of the largest size holds little beyond its body.
std::expected<muroknative::MurokNativeTxV1, RpcError> submitted_tx(json_view::Value params) {
  const auto values = detail::lenient_params<json_view::Value>(params);
  if (values.empty()) return refuse(kInvalidParams, "missing raw tx hex");
  // The text may point into this buffer or into the request itself, so both must stay alive until
  // the hex has been decoded.
  std::string scratch;
  const std::string_view text =
      values[0].kind == json_view::Kind::string ? json_view::string_view_of(values[0], scratch) : std::string_view();
  auto bytes = common::from_hex(common::trim_space(text));
  if (!bytes) return refuse(kInvalidParams, "bad hex");
  auto parsed = muroknative::parse_murok_native_tx(*bytes);
  // The transaction must fill the input exactly: if parsing consumes 100 bytes of a 101-byte
  // submission, it is refused.
  if (!parsed || parsed->consumed != bytes->size()) return refuse(kInvalidParams, "bad muroknative tx payload");
  // The move has to be spelled out: a member of a local object is not moved on return by itself,
  // and the whole transaction would be copied.
  return std::move(parsed->tx);
}

MethodResult send_raw(const NodeServices& s, json_view::Value params) {
  // Checked first and even when a relay is present, because the reason for a rejection is read
  // from the pool further down.
  if (s.native_pool == nullptr) return refuse(kInternalError, kNoNativePoolMessage);
  auto tx_or = submitted_tx(params);
  if (!tx_or) return std::unexpected(tx_or.error());
  const muroknative::MurokNativeTxV1& tx = *tx_or;
  const muroknative::Hash32 txid = muroknative::tx_id(tx);

  common::Status admitted;
  if (s.relay != nullptr) {
    // No chain lock is taken here around the relay's call, unlike the direct path below.
    admitted = s.relay->submit_murok_native_tx(tx);
  } else {
    // Held across both steps, so the tip passed to the pool is still the tip while the transaction
    // is being admitted.
    const auto held = s.chain->read();
    const std::int64_t tip = detail::read_tip(*held).height.value_or(0);
    admitted = s.native_pool->add_tx(tip, tx);
  }
  if (!admitted) {
    // The reason the pool recorded for this txid comes first, and the status message is used only
    // if it has none. The log line and the refusal carry the same text.
    const std::string reason = s.native_pool->reject_reason(txid).value_or(admitted.error().message());
    rejection_log(s).printf("[RPC][sendrawmuroknativetransaction] rejected txid={} reason={}", common::to_hex(txid),
                            reason);
    return refuse(kOperationFailed, reason);
  }
  return result_json(JsonMap{{"accepted", raw(true)},
                             {"state", raw("pending")},
                             {"txid", raw(common::to_hex(txid))},
                             {"wtxid", raw(common::to_hex(muroknative::wtx_id(tx)))}});
}

}  // namespace

// Gathers the inputs in separate reads, so they are not one snapshot: the caller chooses the tip,
// the samples are read under a short lock, and the pool is asked after that lock is released.
FeeQuote compute_fee_quote(const NodeServices& s, std::int64_t tip_height) {
  const params::ChainParams& params = s.chain->params();
  FeeQuoteInputs inputs;
  inputs.min_relay_fee_rate = params.min_relay_fee_rate;
  // The temporary reader lives until the end of this statement, so the lock covers the whole
  // sampling.
  inputs.samples = fee_rate_samples(s.chain->read()->db(), tip_height);
  // The transparent pool admits nothing (transparent_mempool.h), so it weighs nothing.
  inputs.transparent_pool_weight = 0;
  inputs.native_pool_bytes = native_info(s).bytes;
  // The room the miner fills a block within (its template's weight and cost budgets).
  inputs.pool_beyond_next_block =
      s.native_pool != nullptr && s.native_pool->exceeds_block(params.max_block_weight, params.verify_budget_max);
  // Not a recursion: the argument type selects the overload that takes the gathered inputs.
  return compute_fee_quote(inputs);
}

// Handlers keep their own copy of the services. Those with an unnamed parameter ignore whatever
// params are sent and so never refuse them.
void add_pool_methods(MethodTable& methods, const NodeServices& s) {
  methods["estimatefee"] = {Access::both, [s](json_view::Value) { return estimate_fee(s); }};
  methods["getrawmempool"] = {Access::both, [s](json_view::Value) -> MethodResult {
                                const auto held = s.chain->read();
                                // Left unset without a native pool, which keeps "no pool" distinct
                                // from a pool that holds no transactions.
                                std::optional<std::vector<std::string>> txids;
                                if (s.native_pool) txids = s.native_pool->tx_ids();
                                return result_json(JsonMap{{"txids", raw(txids)}, {"marker", raw(mempool::kDiagnosticsMarker)}});
                              }};
  methods["getmempool"] = {Access::both, [s](json_view::Value) { return get_mempool(s); }};
  methods["getmempoolinfo"] = {Access::both, [s](json_view::Value) -> MethodResult {
                                 // The pool is read under the chain's shared lock, so no block is
                                 // connected while its figures are collected.
                                 const auto held = s.chain->read();
                                 return result_json(native_info(s));
                               }};
  methods["getmempoolentry"] = {Access::both, [s](json_view::Value params) -> MethodResult {
                                  auto txid = detail::txid_param(params);
                                  if (!txid) return std::unexpected(txid.error());
                                  const auto held = s.chain->read();
                                  if (s.native_pool) {
                                    // With no pool, or with a pool that lacks this transaction,
                                    // control falls through to the same "not_found" answer.
                                    if (auto entry = s.native_pool->entry(*txid)) return result_json(*entry);
                                  }
                                  return result_json(not_found(*txid, mempool::kDiagnosticsMarker));
                                }};
  methods["getmempoolrawtransaction"] = {
      Access::both, [s](json_view::Value params) -> MethodResult {
        auto txid = detail::txid_param(params);
        if (!txid) return std::unexpected(txid.error());
        const auto held = s.chain->read();
        // An absent pool is treated as one without the transaction, so a single check below covers
        // both.
        auto tx = s.native_pool ? s.native_pool->get_tx(*txid) : std::nullopt;
        if (!tx) return result_json(not_found(*txid, kRebroadcastMarker));
        const common::Bytes full = muroknative::serialize_full(*tx);
        // "raw_tx_bytes" counts bytes, not hex digits: a transaction of 300 bytes has 600
        // characters in "raw_tx_hex".
        return result_json(JsonMap{{"txid", raw(common::to_hex(*txid))},
                                   {"location", raw("mempool_v21")},
                                   {"raw_tx_hex", raw(common::to_hex(full))},
                                   {"raw_tx_bytes", raw(full.size())},
                                   {"marker", raw(kRebroadcastMarker)}});
      }};
  methods["rebroadcasttx"] = {Access::both, [s](json_view::Value params) -> MethodResult {
                                // Tested before the params, so without a relay even a malformed
                                // txid gets "p2p disabled".
                                if (s.relay == nullptr) return refuse(kInternalError, "p2p disabled");
                                auto txid = detail::txid_param(params);
                                if (!txid) return std::unexpected(txid.error());
                                auto report = s.relay->rebroadcast_murok_native_tx(*txid);
                                if (!report) return refuse(kInternalError, report.error().message());
                                // The relay's report text is the method's result as it stands; it
                                // does not go through result_json.
                                return std::move(report->text);
                              }};
  methods["rebroadcastmempool"] = {Access::both, [s](json_view::Value) -> MethodResult {
                                     if (s.relay == nullptr) return refuse(kInternalError, "p2p disabled");
                                     auto report = s.relay->rebroadcast_murok_native_mempool();
                                     if (!report) return refuse(kInternalError, report.error().message());
                                     return std::move(report->text);
                                   }};
  methods["getmininginfo"] = {Access::both, [s](json_view::Value) -> MethodResult {
                                const auto held = s.chain->read();
                                // The height is -1 while the chain has no tip, which keeps an
                                // empty chain distinct from one holding only height 0.
                                return result_json(JsonMap{{"height", raw(detail::read_tip(*held).height.value_or(-1))},
                                                           {"mempool_v21", raw(native_info(s))},
                                                           {"marker", raw(mempool::kDiagnosticsMarker)},
                                                           {"note", raw(kMiningNote)}});
                              }};
  // The only method in this table that is not open to both kinds of server; it is also the one
  // that brings new transactions in.
  methods["sendrawmuroknativetransaction"] = {Access::token_only,
                                              [s](json_view::Value params) { return send_raw(s, params); }};
}

}  // namespace tarvel::rpc
