/*
 * Answers lookups of transactions, global outputs, decoys and key images from the chain, its ring
 * state and the native pool. A transaction lookup tries one source after another until one gives
 * an answer or a refusal; output queries read the output set by global index. Most handlers hold
 * the chain lock from their first read to their last, so that counts, records and tip agree, but
 * the decoy search takes it anew for each output. The registration at the end binds the handlers
 * to method names, some of which share one handler.
 */
#include "tarvel/node/rpc/output_methods.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/hex.h"
#include "common/random.h"
#include "tarvel/node/rpc/key_image_status.h"
#include "tarvel/node/rpc/method_support.h"
#include "tarvel/protocol/muroknative/murok_tx.h"
#include "tarvel/protocol/wire/block.h"
#include "tarvel/state/chain/ring_payload.h"
#include "tarvel/state/chain/tx_location.h"
#include "tarvel/state/dbkeys/keys.h"
#include "tarvel/state/policy/decoys.h"

namespace tarvel::rpc {
namespace {

namespace json_view = common::json_view;
using namespace detail;  // the shared helpers of the method modules

// The most room a range answer sets aside ahead of its records.
constexpr std::uint64_t kMaxRangeReserve = 64 * 1024 * 1024;

constexpr std::string_view kSizeProfileMarker = "TARVEL_MUROK_ARTIFACT_SIZE_PROFILE_CR5T16=1";

// One global output ("getoutputbygidx", "getoutputsrange"), or without vout and note a decoy.
struct OutputRecord {
  std::uint64_t gidx = 0;
  // Borrowed: the stored output must outlive the record, and write_json reads through it without a
  // null check.
  const chainstate::StoredOutput* stored = nullptr;
  bool decoy = false;
};

// Fields come out in the order of these calls, not in the ascending key order of a JsonMap.
void write_json(common::JsonWriter& w, const OutputRecord& r) {
  const chainstate::OutMeta& meta = r.stored->meta;
  const muroknative::TxOutMurokNative& out = r.stored->out;
  w.begin_object().field("gidx", r.gidx).field("height", meta.height).field("txid", common::to_hex(meta.txid));
  if (!r.decoy) w.field("vout", meta.vout);
  w.field("one_time_pub", common::to_hex(out.one_time_pub)).field("commitment", common::to_hex(out.commitment));
  if (!r.decoy) w.field("ecdh_info", common::to_hex(out.ecdh_info));
  w.end_object();
}

// The size-profile fields of a pooled version-3 transaction whose artifact carries a profile.
void add_size_profile(JsonMap& answer, const muroknative::MurokNativeTxV1& tx) {
  // Other versions, and transactions without an artifact, leave the answer as it was.
  if (tx.version != 3 || tx.range_proof.empty()) return;
  auto summary = muroknative::parse_murok_artifact_summary(tx.range_proof);
  // An artifact that does not parse adds no fields either, so the lookup itself still succeeds.
  if (!summary || !summary->has_size_profile) return;
  const muroknative::MurokArtifactSizeProfile& p = summary->size_profile;
  answer["murok_artifact_size_profile"] = raw(true);
  answer["murok_artifact_size_profile_marker"] = raw(kSizeProfileMarker);
  answer["murok_artifact_bytes"] = raw(p.artifact_bytes);
  answer["murok_public_preimage_bytes"] = raw(p.public_preimage_bytes);
  answer["murok_compact_proof_bytes"] = raw(p.compact_proof_bytes);
  answer["murok_native_proof_bytes"] = raw(p.native_proof_bytes);
  answer["murok_extra_public_data_bytes"] = raw(p.extra_public_data_bytes);
  answer["murok_action_commitment_bytes"] = raw(p.action_commitment_bytes);
  answer["murok_input_rings_bytes"] = raw(p.input_rings_bytes);
  answer["murok_linking_tags_bytes"] = raw(p.linking_tags_bytes);
  answer["murok_outputs_bytes"] = raw(p.outputs_bytes);
  answer["murok_fee_block_bytes"] = raw(p.fee_block_bytes);
  answer["murok_header_bytes"] = raw(p.header_bytes);
  answer["murok_artifact_digest_bytes"] = raw(p.artifact_digest_bytes);
  answer["murok_size_profile_bytes"] = raw(p.size_profile_bytes);
}

// What a lookup returns: the first two are JSON objects with different fields, while raw_tx is a
// bare hex string.
enum class TxView { status, transaction, raw_tx };

// As in the two lookups below, nullopt means "not held here, try the next source", while a value
// ends the search, even when that value is a refusal.
std::optional<MethodResult> from_pool(const NodeServices& s, TxView view, const chain::Hash& txid) {
  if (s.native_pool == nullptr) return std::nullopt;
  auto tx = s.native_pool->get_tx(txid);
  auto entry = s.native_pool->entry(txid);
  // The transaction and its pool entry are fetched by separate calls, and the answer needs both;
  // with either one absent the search moves on to the chain.
  if (!tx || !entry) return std::nullopt;
  if (view == TxView::raw_tx) return result_json(common::to_hex(muroknative::serialize_full(*tx)));
  JsonMap answer{{"location", raw("mempool_v21")}, {"txid", raw(common::to_hex(txid))}};
  if (view == TxView::status) {
    // The status view reports the fee and weight recorded in the pool entry; the other view takes
    // them from the transaction itself.
    answer["fee"] = raw(entry->fee);
    answer["weight"] = raw(entry->weight);
    answer["vweight"] = raw(entry->vweight);
  } else {
    answer["version"] = raw(tx->version);
    answer["fee"] = raw(tx->fee);
    answer["inputs"] = raw(tx->vin.size());
    answer["outputs"] = raw(tx->vout.size());
    answer["weight"] = raw(muroknative::weight(&*tx));
  }
  add_size_profile(answer, *tx);
  return result_json(answer);
}

// The transaction index of the stored blocks; an unreadable or malformed entry counts as none.
std::optional<MethodResult> from_tx_index(const chain::ChainReader& reader, std::optional<std::int64_t> tip_height,
                                          TxView view, const chain::Hash& txid) {
  auto value = reader.db().get(dbkeys::tx_index(txid));
  // The outer test is for a store error, the inner one for an absent key.
  if (!value || !*value) return std::nullopt;
  const auto location = chain::decode_tx_location(**value);
  if (!location) return std::nullopt;
  auto raw_block = reader.raw_block_bytes(location->block_hash);
  // From here on the index has named a block, so a failure is an internal error and not a miss:
  // falling through would report an indexed transaction as not found.
  if (!raw_block || !*raw_block) return refuse(kInternalError, "missing block for tx index");
  auto block = wire::parse_block_v1(**raw_block);
  // The position comes from the stored index entry, so it is checked against the parsed block
  // before it is used as a subscript.
  if (!block || location->position >= block->txs.size()) return refuse(kInternalError, "bad tx index");
  const wire::TxV1& tx = block->txs[location->position];
  if (view == TxView::raw_tx) return result_json(common::to_hex(tx.serialize(true)));
  const auto height = static_cast<std::int64_t>(location->height);
  JsonMap answer{{"location", raw("chain")},
                 {"height", raw(height)},
                 {"blockhash", raw(common::to_hex(location->block_hash))},
                 {"pos", raw(location->position)}};
  if (view == TxView::status) {
    answer["state"] = raw("confirmed");
    // The containing block counts as one confirmation: height 8 under tip 10 gives 10 - 8 + 1 = 3.
    // Without a tip height the answer is 1.
    answer["confirmations"] = raw(tip_height ? *tip_height - height + 1 : 1);
    answer["txid"] = raw(common::to_hex(txid));
  } else {
    answer["version"] = raw(tx.version);
    answer["inputs"] = raw(tx.tx_in.size());
    answer["outputs"] = raw(tx.tx_out.size());
    answer["weight"] = raw(tx.weight());
  }
  return result_json(answer);
}

// The index of native transactions mined through ring payloads; a read error counts as none.
std::optional<MethodResult> from_ring_index(const NodeServices& s, const chain::ChainReader& reader,
                                            std::optional<std::int64_t> tip_height, TxView view,
                                            const chain::Hash& txid) {
  auto location = s.chain->lookup_ring_transaction(txid);
  if (!location || !*location) return std::nullopt;
  auto payload = chain::load_murok_native_block_payload(reader.db(), (*location)->block_hash);
  // The order matters: the position can be compared only once the payload is known to have loaded
  // and to be present.
  if (!payload || !*payload || (*location)->position >= (*payload)->size()) {
    return refuse(kInternalError, "bad muroknative tx index");
  }
  // A reference into `payload`, which has to stay alive until the answer is written.
  const muroknative::MurokNativeTxV1& tx = (**payload)[(*location)->position];
  if (view == TxView::raw_tx) return result_json(common::to_hex(muroknative::serialize_full(tx)));
  const auto height = static_cast<std::int64_t>((*location)->height);
  JsonMap answer{{"location", raw("chain_muroknative")},
                 {"height", raw(height)},
                 {"blockhash", raw(common::to_hex((*location)->block_hash))},
                 {"pos", raw((*location)->position)},
                 {"fee", raw(tx.fee)},
                 {"weight", raw(muroknative::weight(&tx))}};
  if (view == TxView::status) {
    answer["state"] = raw("confirmed");
    answer["confirmations"] = raw(tip_height ? *tip_height - height + 1 : 1);
    answer["txid"] = raw(common::to_hex(txid));
    // The status view gives the input and output counts under names of their own; the transaction
    // view below calls them "inputs" and "outputs".
    answer["vout_muroknative"] = raw(tx.vout.size());
    answer["vin_muroknative"] = raw(tx.vin.size());
  } else {
    answer["version"] = raw(tx.version);
    answer["inputs"] = raw(tx.vin.size());
    answer["outputs"] = raw(tx.vout.size());
  }
  return result_json(answer);
}

// Searches the pool, the transaction index, the ring index and last the pool's reject reasons.
// Since the reasons come last, a transaction that was once rejected but is now pooled or mined is
// reported by where it is held.
MethodResult look_up_tx(const NodeServices& s, TxView view, json_view::Value params) {
  auto txid = detail::txid_param(params);
  if (!txid) return std::unexpected(txid.error());
  // Held to the end, so that the tip height and both indexes describe the same chain and the
  // confirmations fit the block found.
  const auto held = s.chain->read();
  if (auto answer = from_pool(s, view, *txid)) return *answer;
  const std::optional<std::int64_t> tip_height = read_tip(*held).height;
  if (auto answer = from_tx_index(*held, tip_height, view, *txid)) return *answer;
  if (auto answer = from_ring_index(s, *held, tip_height, view, *txid)) return *answer;
  const std::string hex = common::to_hex(*txid);
  if (s.native_pool != nullptr) {
    // Rejected and unknown transactions are answered as results, not errors. This holds for the
    // raw view too, so its caller may get an object where a hex string is usual.
    if (auto reason = s.native_pool->reject_reason(*txid)) {
      return result_json(JsonMap{{"location", raw("rejected")},
                                 {"state", raw("rejected")},
                                 {"txid", raw(hex)},
                                 {"reason", raw(*reason)}});
    }
  }
  return result_json(JsonMap{{"location", raw("not_found")}, {"txid", raw(hex)}});
}

// Passes the text of a failed read on to the caller under kOperationFailed.
std::unexpected<RpcError> operation_failed(const common::Error& error) {
  return refuse(kOperationFailed, error.message());
}

MethodResult out_count(const NodeServices& s) {
  // Keeps the count and the tip from the same state of the chain.
  const auto held = s.chain->read();
  auto count = s.chain->ring_state().outputs().out_count();
  if (!count) return operation_failed(count.error());
  const detail::Tip tip = detail::read_tip(*held);
  // An empty chain answers with height -1 and an all-zero block hash.
  return result_json(JsonMap{{"out_count", raw(*count)},
                             {"tip_height", raw(tip.height.value_or(-1))},
                             {"best_blockhash", raw(common::to_hex(tip.head))}});
}

MethodResult output_by_gidx(const NodeServices& s, json_view::Value params) {
  const auto gidx = detail::required_integer_param<std::uint64_t>(params, 0, "missing gidx", "bad gidx");
  if (!gidx) return std::unexpected(gidx.error());
  const auto held = s.chain->read();
  auto stored = s.chain->ring_state().outputs().get_output(*gidx);
  // A failed read and an index that holds no output are told apart: the first is a failed
  // operation, the second an invalid parameter.
  if (!stored) return operation_failed(stored.error());
  if (!*stored) return refuse(kInvalidParams, "unknown gidx");
  // The record points into `stored`, which lives until the JSON text has been made.
  return result_json(OutputRecord{*gidx, &**stored});
}

MethodResult outputs_range(const NodeServices& s, json_view::Value params) {
  const auto first = detail::required_integer_param<std::uint64_t>(params, 0, "missing start", "bad start");
  if (!first) return std::unexpected(first.error());
  const auto asked_limit = detail::integer_param<std::uint64_t>(params, 1, "bad limit");
  if (!asked_limit) return std::unexpected(asked_limit.error());
  const std::uint64_t start = *first;
  // An explicit limit of 0 means the same as none. The answer's "limit" field reports the value in
  // force after the cap below, not the one asked for.
  std::uint64_t limit = asked_limit->value_or(0) != 0 ? **asked_limit : kDefaultRangeLimit;
  // Kept across the whole loop, so no block can change the outputs between the count and the last
  // record.
  const auto held = s.chain->read();
  const chainstate::OutSet& outputs = s.chain->ring_state().outputs();
  auto total = outputs.out_count();
  if (!total) return operation_failed(total.error());
  limit = std::min(limit, kMaxRangeLimit);
  // Written straight into one answer as the outputs are read: a full range is megabytes of hex,
  // which a copy per nesting level would move again and again.
  common::JsonWriter answer;
  answer.begin_object().field("limit", limit).key("outputs").begin_array();
  std::uint64_t found = 0;
  // The limit counts outputs found, not indexes tried: from 10 with limit 3 and nothing at 11, the
  // answer holds 10, 12 and 13. The next range therefore starts after the last gidx returned. A
  // start at or past the total gives an empty list.
  for (std::uint64_t gidx = start; gidx < *total && found < limit; ++gidx) {
    auto stored = outputs.get_output(gidx);
    // Leaving here drops the partly written answer, so a caller never gets a range cut short by a
    // read error.
    if (!stored) return operation_failed(stored.error());
    if (!*stored) continue;
    const std::size_t before = answer.size();
    write_json(answer, OutputRecord{gidx, &**stored});
    // Outputs are alike in size: the first one tells how much room the range takes (up to a
    // bound, as a guess must not allocate without limit).
    if (found++ == 0) {
      // The extra 1 is for the comma between records: a first record of 400 bytes with 1,000
      // outputs to come asks for 401,000 bytes. The loop condition keeps `*total - gidx` at 1 or
      // more.
      const std::uint64_t guess = (answer.size() - before + 1) * std::min(limit, *total - gidx);
      answer.reserve(std::size_t(std::min<std::uint64_t>(guess, kMaxRangeReserve)));
    }
  }
  // These keys follow "limit" and "outputs" in ascending order by hand, matching the answers built
  // from a JsonMap. "total_outs" counts the whole set, not the records returned.
  answer.end_array()
      .field("start", start)
      .field("tip_height", detail::read_tip(*held).height.value_or(-1))
      .field("total_outs", *total)
      .end_object();
  return answer.finish().value();
}

// One output, under a chain lock of its own.
common::Result<std::optional<chainstate::StoredOutput>> read_output(const NodeServices& s, std::uint64_t gidx) {
  // The lock ends with the call; the output is returned by value, so the caller needs no lock to
  // use it.
  const auto held = s.chain->read();
  return s.chain->ring_state().outputs().get_output(gidx);
}

struct DecoyRequest {
  std::int64_t count = kDefaultDecoyCount;
  std::set<std::uint64_t> excluded{};
};

// [count, [excluded gidx, ...]]: a count below 1 or none asks for the default, and a null list or
// none excludes nothing. Refusals: "bad count", "bad excluded" (not a list of output indexes).
std::expected<DecoyRequest, RpcError> decoy_request(json_view::Value params) {
  DecoyRequest request;
  const auto count = detail::integer_param<std::int64_t>(params, 0, "bad count");
  if (!count) return std::unexpected(count.error());
  // A count above the maximum is lowered to it without a refusal, while 0 and negative counts
  // leave the default in place.
  if (*count && **count >= 1) request.count = std::min(**count, kMaxDecoyCount);
  const auto values = detail::lenient_params<json_view::Value>(params);
  if (values.size() > 1 && values[1].kind != json_view::Kind::null) {
    if (values[1].kind != json_view::Kind::array) return refuse(kInvalidParams, "bad excluded");
    for (const json_view::Value element : json_view::elements(values[1])) {
      // One element that is not an index refuses the whole list; skipping it could hand back an
      // output that the caller meant to exclude.
      const auto gidx = detail::integer_in_range<std::uint64_t>(element);
      if (!gidx) return refuse(kInvalidParams, "bad excluded");
      request.excluded.insert(*gidx);
    }
  }
  return request;
}

// Draws indexes evenly over all outputs and lets the age test decide which to keep, until enough
// are found or the attempts run out. The result is either the full count or a refusal.
MethodResult decoys(const NodeServices& s, json_view::Value params) {
  const auto asked = decoy_request(params);
  if (!asked) return std::unexpected(asked.error());
  const DecoyRequest& request = *asked;
  const auto count = static_cast<std::size_t>(request.count);
  common::Result<std::uint64_t> total;
  std::int64_t tip_height = 0;
  {
    // The total and the tip are read together under one short lock. The chain may move on during
    // the search, which keeps working with these two values.
    const auto held = s.chain->read();
    total = s.chain->ring_state().outputs().out_count();
    tip_height = detail::read_tip(*held).height.value_or(0);
  }
  if (!total) return operation_failed(total.error());
  const auto tip = static_cast<std::uint64_t>(std::max<std::int64_t>(tip_height, 0));
  // Bounds the search when few outputs qualify. A count of 5 gives 3,840 and so gets the floor of
  // 4,096; a count of 6 gives 4,608.
  const std::size_t attempts = std::max<std::size_t>(768 * count, 4096);

  std::set<std::uint64_t> picked;
  std::vector<std::pair<std::uint64_t, chainstate::StoredOutput>> found;
  // The test for a zero total comes first, so no index is ever drawn from an empty set.
  for (std::size_t attempt = 0; *total != 0 && attempt < attempts && found.size() < count; ++attempt) {
    const std::uint64_t gidx = common::random_below(*s.random, *total);
    // A repeated or excluded draw still uses up an attempt, so a long exclusion list cannot keep
    // the loop running.
    if (request.excluded.contains(gidx) || picked.contains(gidx)) continue;
    auto stored = read_output(s, gidx);  // the search may be long: no lock across it
    // A read error counts as a miss here, as does an index with no output; the search goes on with
    // another draw.
    if (!stored || !*stored) continue;
    // An output turned down here is not added to `picked`, so a later draw may offer it again.
    if (!policy::accepts_height_by_age_mixture((*stored)->meta.height, tip, *s.random)) continue;
    picked.insert(gidx);
    found.emplace_back(gidx, std::move(**stored));
  }
  // The refusal tells how many were found and how many outputs there were, so a chain that is too
  // small can be told from an unlucky search.
  if (found.size() < count) {
    return refuse(kOperationFailed,
                  fmt::format("insufficient full-network decoys: need={} have={} total_outputs={} model={} marker={}",
                              count, found.size(), *total, "full-network-csprng-age-mixture-v1",
                              "TARVEL_FULL_NETWORK_ANON_SET_DECOY_CR5F=1"));
  }
  std::vector<OutputRecord> records;
  records.reserve(found.size());
  // The pointers are taken once `found` has stopped growing; taken in the loop above, they would
  // dangle when the vector reallocates. The flag leaves "vout" and "ecdh_info" out of the answer,
  // and records keep the order in which they were drawn.
  for (const auto& [gidx, stored] : found) records.push_back({gidx, &stored, true});
  return result_json(records);
}

MethodResult random_keys(const NodeServices& s, json_view::Value params) {
  const auto asked = detail::integer_param<std::int64_t>(params, 0, "bad n");
  if (!asked) return std::unexpected(asked.error());
  // No count, 0 or a negative one asks for 3 keys.
  const std::int64_t n = asked->value_or(0) > 0 ? **asked : 3;
  // The list can be shorter than asked: an empty chain answers with an empty list.
  auto keys = s.chain->get_random_public_keys(n);
  if (!keys) return operation_failed(keys.error());
  return result_json(*keys);
}

}  // namespace

// Each handler keeps its own copy of the services, but the chain, pool and random source behind
// their pointers must outlive the method table.
void add_output_methods(MethodTable& methods, const NodeServices& s) {
  // Builds the three lookup methods, which differ in nothing but the view they pass on.
  const auto lookup = [s](TxView view) {
    return Method{Access::both, [s, view](json_view::Value params) { return look_up_tx(s, view, params); }};
  };
  methods["gettxstatus"] = lookup(TxView::status);
  methods["gettransaction"] = lookup(TxView::transaction);
  methods["getrawtransaction"] = lookup(TxView::raw_tx);
  methods["getmuroknativeoutcount"] = {Access::both, [s](json_view::Value) { return out_count(s); }};
  // Copies the entry as it stands at this point, so the method it names has to be registered
  // first; the same goes for "getringmembers" below.
  methods["getwalletsynchint"] = methods["getmuroknativeoutcount"];
  methods["getoutputbygidx"] = {Access::both, [s](json_view::Value params) { return output_by_gidx(s, params); }};
  methods["getoutputsrange"] = {Access::both, [s](json_view::Value params) { return outputs_range(s, params); }};
  methods["getdecoys"] = {Access::both, [s](json_view::Value params) { return decoys(s, params); }};
  methods["getringmembers"] = methods["getdecoys"];
  methods["getrandomkeys"] = {Access::both, [s](json_view::Value params) { return random_keys(s, params); }};
  methods["getmuroknativekeyimagestatus"] = {Access::both,
                                             [s](json_view::Value params) { return key_image_status(s, params); }};
}

}  // namespace tarvel::rpc
