#pragma once
// The node's JSON-RPC 2.0 wire format, shared by the server and its client: one request object per
// HTTP POST body, one response object per answer, and the error object with its codes.
//
// Request: {"jsonrpc": "2.0", "id": any value (echoed), "method": name, "params": any value}.
// Response, members in this order: "jsonrpc" "2.0", "id" (the request's, or null), then "result" on
// success or "error" {"code", "message"} on failure, followed by a newline.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json_view.h"
#include "common/json_writer.h"

namespace tarvel::rpc {

// The largest request body the server decodes: the hex text of the largest native transactions.
// Services that pass transactions on to the node (the merchant's client transfers, the companion)
// announce and take the same figure, under the marker below.
inline constexpr std::size_t kMaxRequestBodyBytes = 64 * 1024 * 1024;
inline constexpr std::string_view kRequestBodyLimitMarker = "TARVEL_NODE_RPC_BODY_LIMIT_64M_CA=1";

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;  // also: no such block, height, output or transaction
inline constexpr std::int64_t kInternalError = -32603;  // a component is absent or stored data is inconsistent
inline constexpr std::int64_t kOperationFailed = -32000;
inline constexpr std::int64_t kUnauthorized = -32001;  // the body of an HTTP 401: no token or a wrong one
inline constexpr std::int64_t kMethodWithdrawn = -32010;

// The error object of a response.
struct RpcError {
  std::int64_t code = 0;
  std::string message;

  bool operator==(const RpcError&) const = default;
};
void write_json(common::JsonWriter& writer, const RpcError& error);
common::Status read_json(common::json_view::Value value, RpcError& out);

// One decoded request; the views point into the body it was decoded from.
struct Request {
  std::string jsonrpc;
  common::json_view::Value id;      // null when absent
  std::string method;
  common::json_view::Value params;  // null when absent
};

// Decodes one request object (members matched as Go matches them, unknown ones ignored). Any
// syntax error, a body that is not an object or null (a batch array included) and a member of the
// wrong kind fail, with the reader's error.
common::Result<Request> decode_request(std::string_view body);

// The text of one response: the id as it came (compacted, with < > & escaped inside strings), then
// `result` or `error`. REQUIRES: `id` and `result` are valid JSON.
std::string encode_response(common::json_view::Value id, std::string_view result);
std::string encode_error_response(common::json_view::Value id, const RpcError& error);

}  // namespace tarvel::rpc
