/*
 * Decodes JSON-RPC request bodies and builds the response text around an already encoded result or
 * an error. Both encoders open the envelope with begin_response and close it with finish_response,
 * so success and failure answers share one form.
 */
#include "tarvel/node/rpc/wire.h"

namespace tarvel::rpc {

namespace json_view = common::json_view;

void write_json(common::JsonWriter& writer, const RpcError& error) {
  writer.begin_object().field("code", error.code).field("message", error.message).end_object();
}

common::Status read_json(json_view::Value value, RpcError& out) {
  return json_view::Fields::of(value, "RPCError").field("code", out.code).field("message", out.message).finish();
}

common::Result<Request> decode_request(std::string_view body) {
  auto value = json_view::parse(body);
  if (!value) return std::unexpected(value.error());
  Request request;
  // `id` and `params` stay views, so `body` must outlive the returned request. The version text is
  // stored without being compared here.
  auto decoded = json_view::Fields::of(*value, "rpcReq")
                     .field("jsonrpc", request.jsonrpc)
                     .field("id", request.id)
                     .field("method", request.method)
                     .field("params", request.params)
                     .finish();
  if (!decoded) return std::unexpected(decoded.error());
  return request;
}

namespace {

std::string finish_response(common::JsonWriter& writer) {
  writer.end_object();
  auto text = writer.finish();
  // Every part is valid JSON by contract, so the writer cannot fail.
  assert(text);
  return std::move(*text) + "\n";
}

// Leaves the object open: the caller adds "result" or "error", then finish_response closes it.
common::JsonWriter& begin_response(common::JsonWriter& writer, json_view::Value id) {
  // The id goes in as raw JSON, so a number 7 stays 7 and a string "7" keeps its quotes.
  writer.begin_object().field("jsonrpc", "2.0").key("id").raw(id.text);
  return writer;
}

}  // namespace

std::string encode_response(json_view::Value id, std::string_view result) {
  common::JsonWriter writer;
  // The envelope adds a few dozen bytes and the line end to the id and the result.
  writer.reserve(id.text.size() + result.size() + 64);
  begin_response(writer, id).key("result").raw(result);
  return finish_response(writer);
}

std::string encode_error_response(json_view::Value id, const RpcError& error) {
  common::JsonWriter writer;
  begin_response(writer, id).field("error", error);
  return finish_response(writer);
}

}  // namespace tarvel::rpc
