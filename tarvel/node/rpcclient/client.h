#pragma once
// The program's one client of the node's JSON-RPC interface: a generic call, a typed operation for
// each method that several callers need (the ring wallet, the command line, the merchant service),
// their result records, and two parsers of values that arrive as hex text. The wallet's ring
// members and decoys over this client are the wallet's (wallet/send/rpc_lookup.h).
//
// Every call posts {"id":1,"jsonrpc":"2.0","method":...,"params":...} to exactly the client's URL,
// with "Authorization: Bearer <token>" when there is a token, and decodes the answer whatever its
// HTTP status: the server's refusals at the HTTP level carry no body, so they surface as the JSON
// reader's error for empty input ("unexpected end of JSON input"). An answer longer than 128 MiB
// fails with "rpc response too large" without being read further.
//
// Threading: a Client holds nothing mutable after construction; any number of threads may call it.
// Each call blocks its caller until the answer, the client's time-out or the caller's stop token.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/duration.h"
#include "common/error.h"
#include "common/http_client.h"
#include "common/json_view.h"
#include "common/json_writer.h"
#include "tarvel/node/rpc/wire.h"
#include "tarvel/protocol/muroknative/tx_types.h"
#include "tarvel/state/policy/decoys.h"

namespace tarvel::rpcclient {

inline constexpr std::size_t kMaxResponseBytes = 128 * 1024 * 1024;

// A failed call: the text callers print and, when the node answered a JSON-RPC error object, that
// object (so callers can test its code). The text of such an error is its message, or "rpc error
// code=%d" when the message is empty.
struct CallError {
  common::Error error;
  std::optional<rpc::RpcError> rpc;

  const std::string& message() const { return error.message(); }
};
template <typename T>
using CallResult = std::expected<T, CallError>;
using CallStatus = CallResult<void>;

// ---- result records (keys as the node writes them; decoding ignores other keys) ----

struct TxStatus {
  std::string state{};
  std::string location{};
  std::string txid{};
  std::string reason{};            // omitted when empty
  std::uint64_t height = 0;        // omitted when empty
  std::int64_t confirmations = 0;  // omitted when empty
  std::string blockhash{};         // omitted when empty
  std::uint64_t fee = 0;           // omitted when empty
  std::uint32_t weight = 0;        // omitted when empty
  std::uint64_t vweight = 0;       // omitted when empty

  bool operator==(const TxStatus&) const = default;
};

// One global native output. `output` and `txid32` are never in JSON: they are filled by decoding
// the hex fields.
struct OutputRecord {
  std::uint64_t gidx = 0;
  std::uint64_t height = 0;
  std::string txid{};
  std::uint32_t vout = 0;
  std::string one_time_pub{};
  std::string commitment{};
  std::string ecdh_info{};
  muroknative::TxOutMurokNative output{};
  muroknative::Hash32 txid32{};
};

struct OutputsRangeResult {
  std::uint64_t start = 0;
  std::uint64_t limit = 0;
  std::uint64_t total_outs = 0;
  std::uint64_t tip_height = 0;
  std::vector<OutputRecord> outputs;
};

struct SendRawResult {
  bool accepted = false;
  std::string state;
  std::string txid;
  std::string wtxid;
};

struct FeeQuote {
  std::int64_t min_relay_per_kb = 0;
  std::int64_t target_p75_per_kb = 0;
  std::int64_t mempool_bytes = 0;
  double congestion_mult = 0;
  std::int64_t final_per_kb = 0;
  // Never sent by the node; callers may fill them. Omitted when 0.
  std::uint64_t min_relay_feerate = 0;
  std::uint32_t ring_cost_to_weight = 0;
  std::uint64_t ring_max_tx_vweight = 0;
  std::uint64_t ring_max_tx_cost = 0;
};

struct RingPolicy {
  std::uint32_t cost_to_weight = 0;
  std::uint64_t max_tx_vweight = 0;
  std::uint64_t max_tx_cost = 0;
};

struct EstimateFeeResult {
  std::int64_t fee_per_kb = 0;
  FeeQuote fee_quote;
  std::uint64_t min_relay_feerate = 0;  // omitted when 0
  RingPolicy ring_policy;
};

struct SyncHint {
  std::uint64_t out_count = 0;
  std::uint64_t tip_height = 0;
  std::string best_blockhash;
};

// One key image of a "getmuroknativekeyimagestatus" answer; "height" and "txid" come only with a
// native spend.
struct KeyImageStatus {
  std::uint64_t height = 0;  // omitted when empty
  std::string key_image{};
  bool spent = false;
  std::string txid{};  // omitted when empty
};

struct KeyImageStatusResult {
  std::vector<KeyImageStatus> key_images;  // in the order asked
  std::int64_t tip_height = 0;             // -1 without a tip
};

// JSON forms, as the node writes them.
void write_json(common::JsonWriter& writer, const TxStatus& value);
common::Status read_json(common::json_view::Value json, TxStatus& out);
void write_json(common::JsonWriter& writer, const OutputRecord& value);
common::Status read_json(common::json_view::Value json, OutputRecord& out);
void write_json(common::JsonWriter& writer, const OutputsRangeResult& value);
common::Status read_json(common::json_view::Value json, OutputsRangeResult& out);
void write_json(common::JsonWriter& writer, const SendRawResult& value);
common::Status read_json(common::json_view::Value json, SendRawResult& out);
void write_json(common::JsonWriter& writer, const FeeQuote& value);
common::Status read_json(common::json_view::Value json, FeeQuote& out);
void write_json(common::JsonWriter& writer, const RingPolicy& value);
common::Status read_json(common::json_view::Value json, RingPolicy& out);
void write_json(common::JsonWriter& writer, const EstimateFeeResult& value);
common::Status read_json(common::json_view::Value json, EstimateFeeResult& out);
void write_json(common::JsonWriter& writer, const SyncHint& value);
common::Status read_json(common::json_view::Value json, SyncHint& out);
void write_json(common::JsonWriter& writer, const KeyImageStatus& value);
common::Status read_json(common::json_view::Value json, KeyImageStatus& out);
void write_json(common::JsonWriter& writer, const KeyImageStatusResult& value);
common::Status read_json(common::json_view::Value json, KeyImageStatusResult& out);

class Client {
 public:
  // Trims `url` and `token`; a time-out of zero or less becomes 10 s. Never fails.
  Client(std::string_view url, std::string_view token, common::Duration timeout);

  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  common::Duration timeout() const { return http_.options().timeout; }

  // The generic call. `params_json` is the params value as JSON text (REQUIRES: valid JSON). On
  // success `read_result` receives the answer's "result" when there is one; its error is the call's.
  // Errors: "rpc url is empty" (nothing sent), the transport's, "rpc response too large", the JSON
  // reader's, the node's error object (which wins over any result).
  CallStatus call(std::string_view method, std::string_view params_json,
                  const std::function<common::Status(common::json_view::Value result)>& read_result,
                  std::stop_token stop = {}) const;

  // The generic call with JSON-encodable params and a destination for the result, which a missing
  // result leaves untouched.
  template <typename Params, typename T>
  CallStatus call_into(std::string_view method, const Params& params, T& destination, std::stop_token stop = {}) const;

  // Returns once "getblockcount" succeeds, polling every `interval` (1 s when zero or less) on
  // `clock`; fails with "context canceled" when `stop` is requested first. Never gives up itself.
  CallStatus wait_ready(common::Duration interval, std::stop_token stop = {},
                        common::Clock& clock = common::real_clock()) const;

  // The tip height. An answer that does not read as an unsigned integer (an empty node's -1, a
  // fraction) is asked for a second time and read as any value: a number of zero or more gives its
  // integer part, a negative one "node not ready", any other kind "unexpected getblockcount result
  // type %T" with Go's name of the kind.
  CallResult<std::uint64_t> get_block_count(std::stop_token stop = {}) const;
  // The answer's "out_count".
  CallResult<std::uint64_t> get_murok_native_out_count(std::stop_token stop = {}) const;
  // Every record decoded (see OutputRecord); the first bad record fails the call.
  CallResult<OutputsRangeResult> get_outputs_range(std::uint64_t start, std::uint64_t limit,
                                                   std::stop_token stop = {}) const;
  CallResult<OutputRecord> get_output_by_gidx(std::uint64_t gidx, std::stop_token stop = {}) const;
  // Sends [count, exclude], exclude as null when absent. Error: "bad decoy txid".
  CallResult<std::vector<policy::DecoyRef>> get_decoys(std::int64_t count,
                                                       std::optional<std::span<const std::uint64_t>> exclude,
                                                       std::stop_token stop = {}) const;
  // Sends the trimmed hex. A refusal the node answers carries its kind (tx_refusal.h).
  CallResult<SendRawResult> send_raw_murok_native_transaction(std::string_view raw_hex, std::stop_token stop = {}) const;
  CallResult<TxStatus> get_tx_status(const muroknative::Hash32& txid, std::stop_token stop = {}) const;
  // The node's fee rates and ring policy ("estimatefee", no params).
  CallResult<EstimateFeeResult> estimate_fee(std::stop_token stop = {}) const;
  // Whether the chain spent each key image ("getmuroknativekeyimagestatus" with the list as 64 hex
  // digits each); the answer as the node wrote it.
  CallResult<KeyImageStatusResult> get_key_image_status(std::span<const muroknative::Hash32> key_images,
                                                        std::stop_token stop = {}) const;

 private:
  std::string url_;
  std::string token_;
  common::http::Client http_;
};

// The output at `gidx` with its place in the chain; nullopt when the node answers -32602 (it has no
// such output). Errors: "nil rpc client", and any other failure of the call.
common::Result<std::optional<OutputRecord>> find_output_by_gidx(const Client* client, std::uint64_t gidx);

// Reads one answer body as call() does: the JSON reader's error for anything that is no JSON value
// (an empty body included) or no object, the node's error object (which wins over a result), else
// `read_result` on a present result. Public for fuzzing.
CallStatus read_answer(std::string_view body,
                       const std::function<common::Status(common::json_view::Value result)>& read_result);

// Fills `output` and `txid32` from the hex fields (each trimmed). Errors: "bad txid in output
// record", "bad one_time_pub ...", "bad commitment ...", "bad ecdh_info in output record".
common::Status decode_output_record(OutputRecord& record);

// 32 bytes from 64 hex digits (white space around them allowed). Error: "bad 32-byte hex".
common::Result<muroknative::Hash32> parse_hex32(std::string_view text);
// One native transaction from hex (white space around allowed). Errors: the hex reader's, the
// transaction reader's, "unexpected trailing data in raw muroknative tx".
common::Result<muroknative::MurokNativeTxV1> parse_ring_tx(std::string_view text);

// ---- template implementation ----

template <typename Params, typename T>
CallStatus Client::call_into(std::string_view method, const Params& params, T& destination, std::stop_token stop) const {
  auto params_json = common::to_json(params);
  if (!params_json) return std::unexpected(CallError{params_json.error(), std::nullopt});
  return call(method, *params_json, [&](common::json_view::Value result) { return common::json_view::decode(result, destination); },
              stop);
}

}  // namespace tarvel::rpcclient
