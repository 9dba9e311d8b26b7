/*
 * Answers questions about ring payloads by going from a txid, height or block hash to a block,
 * loading the payload bytes stored under that block's hash, and decoding them. Parameters are
 * checked before the chain is locked, and one reader is then held until the answer is built, so
 * its parts come from the same state. A request that names something unknown is refused as bad
 * params, while stored records that contradict each other are internal errors. The block summary
 * is more lenient than the transaction lookup: it describes a payload that does not decode, where
 * the lookup refuses.
 */
#include "tarvel/node/rpc/payload_methods.h"

#include <limits>

#include "common/hex.h"
#include "tarvel/node/rpc/method_support.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/protocol/wire/block.h"
#include "tarvel/state/chain/ring_payload.h"

namespace tarvel::rpc {
namespace {

namespace json_view = common::json_view;
using namespace detail;  // the shared helpers of the method modules

// The index gives a block hash, a position and a height; the transaction is then taken from that
// block's decoded payload. A location of position 1 at height 2 picks the second transaction of
// block 2's payload.
MethodResult confirmed_tx(const NodeServices& s, json_view::Value params) {
  auto txid = txid_param(params);
  if (!txid) return std::unexpected(txid.error());
  const auto held = s.chain->read();
  auto location = s.chain->lookup_ring_transaction(*txid);
  // A lookup that fails and a txid with no entry get the same answer.
  if (!location || !*location) return refuse(kInvalidParams, "unknown confirmed muroknative tx");
  // Refers into `location`, which must stay alive and unchanged until the answer is built.
  const chain::TxLocation& at = **location;
  auto payload = chain::load_murok_native_block_payload_raw(held->db(), at.block_hash);
  if (!payload || !*payload) return refuse(kInternalError, "missing muroknative payload for confirmed tx");
  auto txs = chain::decode_ring_block_payload(**payload);
  // The position comes from a separate record, so it is checked before the unchecked indexing
  // below: with two transactions, 0 and 1 pass and 2 is refused.
  if (!txs || at.position >= txs->size()) return refuse(kInternalError, "bad muroknative payload for confirmed tx");
  const muroknative::MurokNativeTxV1& tx = (*txs)[at.position];
  const common::Bytes full = muroknative::serialize_full(tx);
  // The members are written in key order, whatever their order here. The payload figures describe
  // the whole block's payload, while "raw" and "raw_len" describe this transaction alone.
  return result_json(JsonMap{{"txid", raw(common::to_hex(*txid))},
                             {"wtxid", raw(common::to_hex(muroknative::wtx_id(tx)))},
                             {"muroknative_hash", raw(common::to_hex(muroknative::murok_native_hash(tx)))},
                             {"height", raw(static_cast<std::int64_t>(at.height))},
                             {"blockhash", raw(common::to_hex(at.block_hash))},
                             {"pos", raw(at.position)},
                             {"raw", raw(common::to_hex(full))},
                             {"raw_len", raw(full.size())},
                             {"payload_hash", raw(chain::ring_payload_commitment_hex_from_raw(**payload))},
                             {"payload_bytes", raw((*payload)->size())}});
}

// The include-raw flag: the second element when it is a JSON boolean, else false.
bool include_raw(const std::vector<json_view::Value>& values) {
  bool flag = false;
  // The string "true" or the number 1 counts as false and does not cause a refusal.
  if (values.size() > 1 && values[1].kind == json_view::Kind::boolean) (void)json_view::decode(values[1], flag);
  return flag;
}

// What is stored for one block: its committed payload hash, the payload itself, and whether it
// was applied. REQUIRES: the caller holds the chain's shared lock.
std::expected<JsonMap, RpcError> payload_summary(const chain::ChainReader& reader, const chain::Hash& block_hash,
                                                 bool with_raw) {
  auto raw_block = reader.raw_block_bytes(block_hash);
  if (!raw_block || !*raw_block) return refuse(kInvalidParams, "unknown block");
  auto block = wire::parse_block_v1(**raw_block);
  if (!block) return refuse(kInternalError, "bad raw block");
  // This hash comes from the block, while "payload_hash" below is computed from the stored bytes.
  // The two are reported side by side and not compared here.
  const std::optional<std::string> expected = chain::extract_ring_payload_commitment_hex_from_block(*block);
  auto payload = chain::load_murok_native_block_payload_raw(reader.db(), block_hash);
  if (!payload) return refuse(kInternalError, payload.error().message());
  auto applied = chain::murok_native_block_payload_applied(reader.db(), block_hash);
  if (!applied) return refuse(kInternalError, applied.error().message());

  JsonMap summary{{"blockhash", raw(common::to_hex(block_hash))},
                  {"expected_payload_present", raw(expected.has_value())},
                  {"expected_payload_hash", raw(expected.value_or(""))},
                  {"payload_present", raw(payload->has_value())},
                  {"payload_applied", raw(*applied)}};
  // Without a stored payload the answer ends with the five members above; hash, size and
  // transaction list are left out, not given as zero.
  if (!*payload) return summary;
  const common::Bytes& bytes = **payload;
  // Hash and size need only the bytes, so they are set before decoding and are present even when
  // decoding fails.
  summary["payload_hash"] = raw(chain::ring_payload_commitment_hex_from_raw(bytes));
  summary["payload_bytes"] = raw(bytes.size());
  // A payload that does not decode yields "payload_decode_error" in place of "tx_count" and
  // "txids", and the raw bytes can still be added below.
  if (auto txs = chain::decode_ring_block_payload(bytes)) {
    std::vector<std::string> txids;
    txids.reserve(txs->size());
    for (const auto& tx : *txs) txids.push_back(common::to_hex(muroknative::tx_id(tx)));
    summary["tx_count"] = raw(txs->size());
    summary["txids"] = raw(txids);
  } else {
    summary["payload_decode_error"] = raw(txs.error().message());
  }
  if (with_raw) summary["payload_raw"] = raw(common::to_hex(bytes));
  return summary;
}

MethodResult payload_by_height(const NodeServices& s, json_view::Value params) {
  // The last argument is the lowest height accepted, so -1 is a "bad height", while a height past
  // the tip gets as far as the lookup and is "unknown".
  const auto height = required_integer_param<std::int64_t>(params, 0, "missing height", "bad height", 0);
  if (!height) return std::unexpected(height.error());
  // The same reader serves the height lookup and the summary, so the hash found for the height
  // still belongs to it when the block is read.
  const auto held = s.chain->read();
  auto hash = held->canon_hash(*height);
  if (!hash || !*hash) return refuse(kInvalidParams, "unknown height");
  auto summary = payload_summary(*held, **hash, include_raw(lenient_params<json_view::Value>(params)));
  if (!summary) return std::unexpected(summary.error());
  (*summary)["height"] = raw(*height);
  return result_json(*summary);
}

// The block is found by its hash alone, without asking whether it is on the canonical chain, and
// the answer carries no height.
MethodResult payload_by_block_hash(const NodeServices& s, json_view::Value params) {
  auto block_hash = hash_param(params, true, "missing blockhash", "bad blockhash");
  if (!block_hash) return std::unexpected(block_hash.error());
  const auto held = s.chain->read();
  auto summary = payload_summary(*held, *block_hash, include_raw(lenient_params<json_view::Value>(params)));
  if (!summary) return std::unexpected(summary.error());
  return result_json(*summary);
}

}  // namespace

// Each handler captures its own copy of the services, so the object passed in need not outlive
// this call.
void add_payload_methods(MethodTable& methods, const NodeServices& s) {
  methods["getrawmuroknativetransactionconfirmed"] = {
      Access::both, [s](json_view::Value params) { return confirmed_tx(s, params); }};
  methods["getmuroknativepayloadbyheight"] = {
      Access::both, [s](json_view::Value params) { return payload_by_height(s, params); }};
  methods["getmuroknativepayloadbyblockhash"] = {
      Access::both, [s](json_view::Value params) { return payload_by_block_hash(s, params); }};
}

}  // namespace tarvel::rpc
