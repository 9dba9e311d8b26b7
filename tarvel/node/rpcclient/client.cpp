/*
 * Sends JSON-RPC calls to a node over HTTP and turns the answers into typed records. call() builds
 * and posts one request and hands the body to read_answer(), which keeps errors reported by the
 * node apart from transport and decoding failures: the former carry an RpcError, the latter only
 * text. Each record type has one member list that drives both writing and reading. Hex members of
 * output records and decoys are decoded in a second step after the JSON read, so malformed hex
 * fails the whole call.
 */
#include "tarvel/node/rpcclient/client.h"

#include <cmath>
#include <concepts>
#include <type_traits>
#include <limits>

#include "common/hex.h"
#include "common/strconv.h"
#include "common/strings.h"
#include "tarvel/node/rpcclient/tx_refusal.h"
#include "tarvel/protocol/muroknative/murok_tx.h"

namespace tarvel::rpcclient {
namespace {

namespace json_view = common::json_view;
using json_view::Fields;

// The empty second member marks a failure that the node did not report itself; callers test `rpc`
// to tell the two apart.
CallError plain(common::Error error) { return CallError{std::move(error), std::nullopt}; }
std::unexpected<CallError> failed(common::Error error) { return std::unexpected(plain(std::move(error))); }
std::unexpected<CallError> failed(std::string_view text) { return failed(common::Error(std::string(text))); }

// The text of the node's error object.
std::string rpc_error_text(const rpc::RpcError& error) {
  // An empty message would leave nothing to show, so code -32601 without one reads "rpc error
  // code=-32601".
  if (!error.message.empty()) return error.message;
  return fmt::format("rpc error code={}", error.code);
}

// Hex of exactly out.size() bytes after trimming, else `error`.
common::Status decode_hex_field(std::string_view text, std::span<std::uint8_t> out, std::string_view error) {
  // The decoder's own reason is dropped for the caller's text, which names the field. A 32-byte
  // span needs 64 hex digits.
  if (!common::from_hex_into(common::trim_space(text), out)) return common::fail(common::Error(std::string(error)));
  return {};
}

}  // namespace

// Fills the binary members from the hex text read from JSON and leaves the text in place. It stops
// at the first bad field, so after a failure some binary members may be set and others not; the
// record must then not be used.
common::Status decode_output_record(OutputRecord& record) {
  if (auto ok = decode_hex_field(record.txid, record.txid32, "bad txid in output record"); !ok) return ok;
  if (auto ok = decode_hex_field(record.one_time_pub, record.output.one_time_pub, "bad one_time_pub in output record"); !ok) {
    return ok;
  }
  if (auto ok = decode_hex_field(record.commitment, record.output.commitment, "bad commitment in output record"); !ok) {
    return ok;
  }
  // This field has no fixed size here, so it is decoded into a buffer of its own length, unlike
  // the three above.
  auto note = common::from_hex(common::trim_space(record.ecdh_info));
  if (!note) return common::fail("bad ecdh_info in output record");
  record.output.ecdh_info = std::move(*note);
  return {};
}

namespace {

// Go's %T of a value decoded into an interface: the names encoding/json gives each kind.
std::string_view go_type_name(json_view::Kind kind) {
  switch (kind) {
    case json_view::Kind::null: return "<nil>";
    case json_view::Kind::boolean: return "bool";
    case json_view::Kind::number: return "float64";
    case json_view::Kind::string: return "string";
    case json_view::Kind::array: return "[]interface {}";
    case json_view::Kind::object: return "map[string]interface {}";
  }
  // Reached only for a value outside the enumerators, as the switch returns for each kind it
  // lists.
  return "<nil>";
}

// An element of the "getdecoys" answer.
struct DecoyAnswer {
  std::uint64_t gidx = 0;
  std::uint64_t height = 0;
  // Kept as hex text until get_decoys decodes it into the DecoyRef.
  std::string txid;
};

common::Status read_json(json_view::Value json, DecoyAnswer& out) {
  return Fields::of(json, "decoyRef").field("gidx", out.gidx).field("height", out.height).field("txid", out.txid).finish();
}

}  // namespace

// ---- records ----

namespace {

// Each record's members are listed once, in JSON order, and the list serves both directions.
enum class Omit { never, when_empty };

struct MemberWriter {
  common::JsonWriter& writer;
  template <typename T>
  void operator()(std::string_view key, const T& value, Omit omit = Omit::never) const {
    if (omit == Omit::when_empty) {
      writer.field_omitempty(key, value);
    } else {
      writer.field(key, value);
    }
  }
};

// The omit choice matters only when writing, so reading takes it unnamed and ignores it; both
// functors must accept the same arguments for one list to serve them.
struct MemberReader {
  Fields& fields;
  template <typename T>
  void operator()(std::string_view key, T& value, Omit = Omit::never) const {
    fields.field(key, value);
  }
};

// R is the record type, const when write_record passes its argument and plain when read_record
// does, so the same list can read from or assign to the members. The requires clause picks the
// overload by record type. The order of the lines is the order in the written JSON.
template <typename R, typename M>
  requires std::same_as<std::remove_const_t<R>, TxStatus>
void members(R& v, const M& m) {
  m("state", v.state);
  m("location", v.location);
  m("txid", v.txid);
  // The three members above are written even when empty; from here on an empty member is left out.
  m("reason", v.reason, Omit::when_empty);
  m("height", v.height, Omit::when_empty);
  m("confirmations", v.confirmations, Omit::when_empty);
  m("blockhash", v.blockhash, Omit::when_empty);
  m("fee", v.fee, Omit::when_empty);
  m("weight", v.weight, Omit::when_empty);
  m("vweight", v.vweight, Omit::when_empty);
}

template <typename R, typename M>
  requires std::same_as<std::remove_const_t<R>, OutputRecord>
void members(R& v, const M& m) {
  // The binary members `txid32` and `output` are not listed: a record just read from JSON has only
  // its text, and decode_output_record must run before they are used.
  m("gidx", v.gidx);
  m("height", v.height);
  m("txid", v.txid);
  m("vout", v.vout);
  m("one_time_pub", v.one_time_pub);
  m("commitment", v.commitment);
  m("ecdh_info", v.ecdh_info);
}

template <typename R, typename M>
  requires std::same_as<std::remove_const_t<R>, OutputsRangeResult>
void members(R& v, const M& m) {
  m("start", v.start);
  m("limit", v.limit);
  m("total_outs", v.total_outs);
  m("tip_height", v.tip_height);
  // The elements are read as OutputRecord with their hex still undecoded; get_outputs_range
  // decodes them afterwards.
  m("outputs", v.outputs);
}

template <typename R, typename M>
  requires std::same_as<std::remove_const_t<R>, SendRawResult>
void members(R& v, const M& m) {
  m("accepted", v.accepted);
  m("state", v.state);
  m("txid", v.txid);
  m("wtxid", v.wtxid);
}

template <typename R, typename M>
  requires std::same_as<std::remove_const_t<R>, FeeQuote>
void members(R& v, const M& m) {
  m("min_relay_per_kb", v.min_relay_per_kb);
  m("target_p75_per_kb", v.target_p75_per_kb);
  m("mempool_bytes", v.mempool_bytes);
  m("congestion_mult", v.congestion_mult);
  m("final_per_kb", v.final_per_kb);
  // These four are left out when empty, while the five fee figures above appear even at zero.
  m("min_relay_feerate", v.min_relay_feerate, Omit::when_empty);
  m("ring_cost_to_weight", v.ring_cost_to_weight, Omit::when_empty);
  m("ring_max_tx_vweight", v.ring_max_tx_vweight, Omit::when_empty);
  m("ring_max_tx_cost", v.ring_max_tx_cost, Omit::when_empty);
}

template <typename R, typename M>
  requires std::same_as<std::remove_const_t<R>, RingPolicy>
void members(R& v, const M& m) {
  m("cost_to_weight", v.cost_to_weight);
  m("max_tx_vweight", v.max_tx_vweight);
  m("max_tx_cost", v.max_tx_cost);
}

template <typename R, typename M>
  requires std::same_as<std::remove_const_t<R>, EstimateFeeResult>
void members(R& v, const M& m) {
  m("fee_per_kb", v.fee_per_kb);
  m("fee_quote", v.fee_quote);
  m("min_relay_feerate", v.min_relay_feerate, Omit::when_empty);
  m("ring_policy", v.ring_policy);
}

template <typename R, typename M>
  requires std::same_as<std::remove_const_t<R>, SyncHint>
void members(R& v, const M& m) {
  m("out_count", v.out_count);
  m("tip_height", v.tip_height);
  m("best_blockhash", v.best_blockhash);
}

template <typename R, typename M>
  requires std::same_as<std::remove_const_t<R>, KeyImageStatus>
void members(R& v, const M& m) {
  m("height", v.height, Omit::when_empty);
  m("key_image", v.key_image);
  // Written even when false, so an unspent key image is stated outright, without relying on the
  // absent height and txid.
  m("spent", v.spent);
  m("txid", v.txid, Omit::when_empty);
}

template <typename R, typename M>
  requires std::same_as<std::remove_const_t<R>, KeyImageStatusResult>
void members(R& v, const M& m) {
  m("key_images", v.key_images);
  m("tip_height", v.tip_height);
}

template <typename Record>
void write_record(common::JsonWriter& writer, const Record& record) {
  writer.begin_object();
  members(record, MemberWriter{writer});
  writer.end_object();
}

template <typename Record>
common::Status read_record(json_view::Value json, Record& record, std::string_view type_name) {
  Fields fields = Fields::of(json, type_name);
  members(record, MemberReader{fields});
  // The outcome of all the field reads is known only here, so `record` must not be relied on until
  // this status has been checked.
  return fields.finish();
}

}  // namespace

void write_json(common::JsonWriter& w, const TxStatus& v) { write_record(w, v); }
common::Status read_json(json_view::Value json, TxStatus& out) { return read_record(json, out, "TxStatus"); }
void write_json(common::JsonWriter& w, const OutputRecord& v) { write_record(w, v); }
common::Status read_json(json_view::Value json, OutputRecord& out) { return read_record(json, out, "OutputRecord"); }
void write_json(common::JsonWriter& w, const OutputsRangeResult& v) { write_record(w, v); }
common::Status read_json(json_view::Value json, OutputsRangeResult& out) {
  return read_record(json, out, "OutputsRangeResult");
}
void write_json(common::JsonWriter& w, const SendRawResult& v) { write_record(w, v); }
common::Status read_json(json_view::Value json, SendRawResult& out) { return read_record(json, out, "SendRawResult"); }
void write_json(common::JsonWriter& w, const FeeQuote& v) { write_record(w, v); }
common::Status read_json(json_view::Value json, FeeQuote& out) { return read_record(json, out, "FeeQuote"); }
void write_json(common::JsonWriter& w, const RingPolicy& v) { write_record(w, v); }
common::Status read_json(json_view::Value json, RingPolicy& out) { return read_record(json, out, "RingPolicy"); }
void write_json(common::JsonWriter& w, const EstimateFeeResult& v) { write_record(w, v); }
common::Status read_json(json_view::Value json, EstimateFeeResult& out) {
  return read_record(json, out, "EstimateFeeResult");
}
void write_json(common::JsonWriter& w, const SyncHint& v) { write_record(w, v); }
common::Status read_json(json_view::Value json, SyncHint& out) { return read_record(json, out, "SyncHint"); }
void write_json(common::JsonWriter& w, const KeyImageStatus& v) { write_record(w, v); }
common::Status read_json(json_view::Value json, KeyImageStatus& out) {
  return read_record(json, out, "KeyImageStatus");
}
void write_json(common::JsonWriter& w, const KeyImageStatusResult& v) { write_record(w, v); }
common::Status read_json(json_view::Value json, KeyImageStatusResult& out) {
  return read_record(json, out, "KeyImageStatusResult");
}

// ---- client ----

Client::Client(std::string_view url, std::string_view token, common::Duration timeout)
    : url_(common::trim_space(url)),
      token_(common::trim_space(token)),
      http_({.timeout = timeout > common::Duration::zero() ? timeout : std::chrono::seconds(10),
             .max_body_bytes = kMaxResponseBytes}) {}

// Runs `read_result` only when the answer holds a result and no error. An answer with neither
// counts as success and leaves the caller's destination untouched, so a method that needs a value
// must start from a sensible default.
CallStatus Client::call(std::string_view method, std::string_view params_json,
                        const std::function<common::Status(json_view::Value result)>& read_result,
                        std::stop_token stop) const {
  // The constructor trims the url but cannot report a failure, so an empty or all-blank one is
  // caught here, before anything is sent.
  if (url_.empty()) return failed("rpc url is empty");
  common::JsonWriter body;
  // One HTTP exchange carries one request, so a constant id is enough; read_answer does not look
  // at it.
  body.begin_object().field("id", 1).field("jsonrpc", "2.0").field("method", method);
  // The parameters are spliced in as they are, so `params_json` must already be valid JSON, such
  // as [] or [100,50].
  body.key("params").raw(params_json).end_object();
  auto body_text = body.finish();
  if (!body_text) return failed(body_text.error());

  common::http::ClientRequest request{.method = common::http::Method::post, .url = url_, .body = *body_text};
  request.headers.add("Content-Type", "application/json");
  // Without a token the header is left out altogether, rather than sent with an empty bearer
  // value.
  if (!token_.empty()) request.headers.add("Authorization", "Bearer " + token_);
  auto response = http_.send(request, stop);
  if (!response) {
    // The size limit was set in the constructor; passing it gets a fixed text of its own, while
    // other transport errors go through unchanged.
    if (response.error().is(common::http::kResponseTooLargeError)) return failed("rpc response too large");
    return failed(response.error());
  }

  // The HTTP status is not examined here. A refusal such as a 401 carries an error object in its
  // body, and that is what gets reported.
  return read_answer(response->body, read_result);
}

CallStatus read_answer(std::string_view body, const std::function<common::Status(json_view::Value result)>& read_result) {
  auto answer = json_view::parse(body);
  if (!answer) return failed(answer.error());
  // Optionals tell an absent member from one that is present, which a defaulted value could not.
  std::optional<json_view::Value> result;
  std::optional<rpc::RpcError> error;
  if (auto envelope = Fields::of(*answer, "rpcResp").field("result", result).field("error", error).finish(); !envelope) {
    return failed(envelope.error());
  }
  // The error is tested first, so it wins over a result in the same answer. Braced initialisation
  // runs left to right, so the text is built before `*error` is moved from.
  if (error) return std::unexpected(CallError{common::Error(rpc_error_text(*error)), std::move(*error)});
  // A present "result", even null, is handed on (null leaves a destination as it is).
  if (result) {
    // A result of the wrong shape is reported without an RpcError, since the node itself did not
    // refuse the call.
    if (auto read = read_result(*result); !read) return failed(read.error());
  }
  return {};
}

// Polls until the node gives a usable block count. Any failure counts as not ready, a lasting one
// such as an empty url included, so `stop` is the only other way out.
CallStatus Client::wait_ready(common::Duration interval, std::stop_token stop, common::Clock& clock) const {
  // A zero or negative interval would turn the loop into a busy one, so it becomes one second.
  if (interval <= common::Duration::zero()) interval = std::chrono::seconds(1);
  for (;;) {
    // Tests whether there is a value, not what it is: a height of 0 is ready.
    if (get_block_count(stop)) return {};
    if (!clock.sleep(interval, stop)) return failed("context canceled");
  }
}

CallResult<std::uint64_t> Client::get_block_count(std::stop_token stop) const {
  std::uint64_t height = 0;
  // Any failure leads to the second request below, a transport error included; if the node is
  // still out of reach, the second error is the one returned.
  if (call_into("getblockcount", std::vector<int>{}, height, stop)) return height;

  // The answer did not read as an unsigned integer: ask again and look at what it is.
  std::optional<std::string> unexpected_kind;
  std::optional<double> number;
  auto second = call("getblockcount", "[]",
                     [&](json_view::Value result) -> common::Status {
                       // Returning success for a wrong kind lets the code after the call report it
                       // by type name. A null result is present and so ends here as "<nil>".
                       if (result.kind != json_view::Kind::number) {
                         unexpected_kind = std::string(go_type_name(result.kind));
                         return {};
                       }
                       double value = 0;
                       auto read = json_view::decode(result, value);
                       if (read) number = value;
                       return read;
                     },
                     stop);
  if (!second) return std::unexpected(second.error());
  if (unexpected_kind) return failed(common::Error("unexpected getblockcount result type " + *unexpected_kind));
  if (!number) return 0;  // a missing result
  // A node with an empty chain may have no height to give; a negative number such as -1 is taken
  // as not ready, not as a broken answer.
  if (*number < 0) return failed("node not ready");
  // This is 2^64, which a double holds exactly; 2^64 - 1 would round up to it, hence the >= below.
  constexpr double kBeyondUint64 = 18446744073709551616.0;
  // Converting a double outside the target's range is undefined in C++, so large values are
  // clamped first. A fraction is cut off: 12.5 gives 12.
  return *number >= kBeyondUint64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(*number);
}

CallResult<std::uint64_t> Client::get_murok_native_out_count(std::stop_token stop) const {
  SyncHint hint;
  // The element type plays no part: an empty vector encodes as [], the parameter list of a method
  // without arguments.
  if (auto ok = call_into("getmuroknativeoutcount", std::vector<int>{}, hint, stop); !ok) {
    return std::unexpected(ok.error());
  }
  return hint.out_count;
}

CallResult<OutputsRangeResult> Client::get_outputs_range(std::uint64_t start, std::uint64_t limit,
                                                         std::stop_token stop) const {
  OutputsRangeResult range;
  // Parameters go by position: start 100 and limit 50 are sent as [100,50].
  if (auto ok = call_into("getoutputsrange", std::vector<std::uint64_t>{start, limit}, range, stop); !ok) {
    return std::unexpected(ok.error());
  }
  // One undecodable record fails the whole range, so callers never get a partly decoded list.
  for (OutputRecord& record : range.outputs) {
    if (auto ok = decode_output_record(record); !ok) return failed(ok.error());
  }
  return range;
}

CallResult<OutputRecord> Client::get_output_by_gidx(std::uint64_t gidx, std::stop_token stop) const {
  OutputRecord record;
  if (auto ok = call_into("getoutputbygidx", std::vector<std::uint64_t>{gidx}, record, stop); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = decode_output_record(record); !ok) return failed(ok.error());
  return record;
}

CallResult<std::vector<policy::DecoyRef>> Client::get_decoys(std::int64_t count,
                                                             std::optional<std::span<const std::uint64_t>> exclude,
                                                             std::stop_token stop) const {
  common::JsonWriter params;
  params.begin_array().integer(count);
  // An absent list is sent as null in its place, so a count of 16 gives [16,null]; a given list
  // follows the count as a nested array.
  if (exclude) {
    params.value(*exclude);
  } else {
    params.null();
  }
  auto params_json = params.end_array().finish();
  if (!params_json) return failed(params_json.error());
  std::vector<DecoyAnswer> answers;
  // A null or absent result leaves `answers` empty, and the method then returns an empty list, not
  // an error.
  auto ok = call("getdecoys", *params_json, [&](json_view::Value result) { return json_view::decode(result, answers); },
                 stop);
  if (!ok) return std::unexpected(ok.error());
  std::vector<policy::DecoyRef> decoys;
  decoys.reserve(answers.size());
  // The number of answers is not compared with `count`, so callers that need a full set must check
  // the size.
  for (const DecoyAnswer& answer : answers) {
    policy::DecoyRef ref{.gidx = answer.gidx, .height = answer.height};
    if (auto txid = decode_hex_field(answer.txid, ref.txid, "bad decoy txid"); !txid) return failed(txid.error());
    decoys.push_back(ref);
  }
  return decoys;
}

CallResult<SendRawResult> Client::send_raw_murok_native_transaction(std::string_view raw_hex,
                                                                    std::stop_token stop) const {
  SendRawResult result;
  // The element views the caller's text, so a large transaction is not copied into the parameter
  // list.
  const std::vector<std::string_view> params{common::trim_space(raw_hex)};
  if (auto ok = call_into("sendrawmuroknativetransaction", params, result, stop); !ok) {
    // Only an error object from the node can be a refusal. After a transport failure it is unknown
    // whether the node took the transaction, so that error is passed on unchanged. The RpcError
    // stays beside the reworked text.
    if (ok.error().rpc) ok.error().error = with_tx_refusal(std::move(ok.error().error));
    return std::unexpected(std::move(ok.error()));
  }
  return result;
}

CallResult<TxStatus> Client::get_tx_status(const muroknative::Hash32& txid, std::stop_token stop) const {
  TxStatus status;
  // The txid is the only parameter, sent as 64 hex digits inside a one-element array.
  if (auto ok = call_into("gettxstatus", std::vector<std::string>{common::to_hex(txid)}, status, stop); !ok) {
    return std::unexpected(ok.error());
  }
  return status;
}

CallResult<EstimateFeeResult> Client::estimate_fee(std::stop_token stop) const {
  EstimateFeeResult estimate;
  if (auto ok = call_into("estimatefee", std::vector<int>{}, estimate, stop); !ok) return std::unexpected(ok.error());
  return estimate;
}

CallResult<KeyImageStatusResult> Client::get_key_image_status(std::span<const muroknative::Hash32> key_images,
                                                              std::stop_token stop) const {
  std::vector<std::string> hex;
  hex.reserve(key_images.size());
  for (const muroknative::Hash32& key_image : key_images) hex.push_back(common::to_hex(key_image));
  KeyImageStatusResult status;
  // The whole list is one parameter, hence the nested vectors: two key images are sent as
  // [["<hex>","<hex>"]], and none as [[]].
  if (auto ok = call_into("getmuroknativekeyimagestatus", std::vector<std::vector<std::string>>{std::move(hex)}, status,
                          stop);
      !ok) {
    return std::unexpected(ok.error());
  }
  return status;
}

// ---- lookups and parsers ----

common::Result<std::optional<OutputRecord>> find_output_by_gidx(const Client* client, std::uint64_t gidx) {
  if (client == nullptr) return common::fail("nil rpc client");
  auto record = client->get_output_by_gidx(gidx);
  if (record) return std::move(*record);
  // The node answers an unknown output with the invalid-parameters code, which becomes "not found"
  // here. `rpc` must be tested first, as transport and hex failures have none; those stay errors,
  // so an unreachable node is not mistaken for a missing output.
  if (record.error().rpc && record.error().rpc->code == rpc::kInvalidParams) return std::nullopt;
  return std::unexpected(record.error().error);
}

common::Result<muroknative::Hash32> parse_hex32(std::string_view text) {
  muroknative::Hash32 out{};
  // Surrounding blanks are allowed, but the rest must be exactly 64 hex digits; shorter or longer
  // text fails.
  if (!common::from_hex_into(common::trim_space(text), out)) return common::fail("bad 32-byte hex");
  return out;
}

common::Result<muroknative::MurokNativeTxV1> parse_ring_tx(std::string_view text) {
  auto bytes = common::from_hex(common::trim_space(text));
  if (!bytes) return std::unexpected(bytes.error());
  auto parsed = muroknative::parse_murok_native_tx(*bytes);
  if (!parsed) return std::unexpected(parsed.error());
  // The parser stops at the end of the transaction and reports how far it got. If 300 bytes were
  // decoded and 298 consumed, the text held more than one transaction's bytes and is rejected.
  if (parsed->consumed != bytes->size()) return common::fail("unexpected trailing data in raw muroknative tx");
  return std::move(parsed->tx);
}

}  // namespace tarvel::rpcclient
