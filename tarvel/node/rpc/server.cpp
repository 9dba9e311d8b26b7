/*
 * Answers JSON-RPC requests over HTTP from a table of named methods. Each POST passes the origin
 * check and then the token check before its body is read, after which dispatch() decodes it, picks
 * the handler and encodes the result or error. A read-only server skips the token check and
 * instead refuses token-only methods at dispatch. The configuration and the table are set at
 * construction, and start() must succeed before port() is used.
 */
#include "tarvel/node/rpc/server.h"

#include <chrono>

#include "common/loopback.h"
#include "common/strings.h"
#include "primitives/constant_time.h"

namespace tarvel::rpc {
namespace {

namespace http = common::http;
namespace json_view = common::json_view;

constexpr std::string_view kBodyTooLarge =
    "request body too large for node RPC raw_tx_hex submit; marker=TARVEL_NODE_RPC_BODY_LIMIT_64M_CA=1";
constexpr std::string_view kReadOnlyRefusal = "method not available (read-only RPC)";
constexpr std::string_view kWithdrawnImport =
    "pre-V19 migration credit import removed in CR5 clean latest-canonical-only runtime; full-clean chains only "
    "accept fresh V19 canonical outputs";

// The id of answers given when no request id could be decoded: failed authorization, an oversized
// body or a parse error.
const json_view::Value kNullId{};

void answer_status(http::Exchange& exchange, unsigned status) { (void)exchange.respond({.status = status}); }

void answer_json(http::Exchange& exchange, unsigned status, std::string body) {
  http::Response response{.status = status, .body = std::move(body)};
  response.headers.set("Content-Type", "application/json");
  (void)exchange.respond(std::move(response));  // a client that went away needs no answer
}

// The presented token: the rest of an "Authorization" header whose first seven characters are
// "bearer " in any letter case, else the "X-RPC-Token" header; both trimmed.
std::string_view presented_token(const http::Request& request) {
  // "BEARER abc " yields "abc". Another scheme, or a bearer token that is blank after trimming,
  // falls through to the other header.
  if (auto authorization = request.headers.get("Authorization")) {
    if (authorization->size() >= 7 && common::equal_fold_ascii(authorization->substr(0, 7), "bearer ")) {
      if (auto token = common::trim_space(authorization->substr(7)); !token.empty()) return token;
    }
  }
  return common::trim_space(request.headers.get("X-RPC-Token").value_or(""));
}

}  // namespace

void add_withdrawn_methods(MethodTable& methods) {
  // Registered as token-only, so a caller with the token gets this explanation while a read-only
  // server gives its general refusal.
  methods["importv19migrationcredit"] = {Access::token_only, [](json_view::Value) -> MethodResult {
                                           return std::unexpected(RpcError{kMethodWithdrawn, std::string(kWithdrawnImport)});
                                         }};
}

Server::Server(ServerConfig config, MethodTable methods)
    : addr_(std::move(config.addr)),
      token_(common::trim_space(config.token)),
      allow_public_read_only_(config.allow_public_read_only),
      methods_(std::move(methods)) {}

// Stops the HTTP server while the token and the method table that its handler reads still exist.
Server::~Server() { stop(); }

common::Status Server::start(common::Clock& clock) {
  if (common::trim_space(addr_).empty()) return common::fail("rpc addr empty");
  // Checked before listening starts: without a token, an address beyond loopback needs the
  // explicit public setting.
  if (read_only() && !common::net::is_loopback_addr(addr_) && !allow_public_read_only_) {
    return common::fail(
        "refusing to start read-only RPC on non-loopback address (set --rpc-token or --rpc-public-readonly to "
        "enable)");
  }
  http::ServerOptions options;
  options.listen = addr_;
  options.header_timeout = std::chrono::seconds(5);
  options.idle_timeout = std::chrono::seconds(60);
  // The handler keeps a pointer to this object, which must therefore stay in place for as long as
  // the HTTP server runs.
  auto server = http::Server::start(std::move(options), [this](http::Exchange& exchange) { handle(exchange); }, clock);
  if (!server) return std::unexpected(server.error());
  http_ = std::move(*server);
  return {};
}

// REQUIRES: start() succeeded; http_ is empty until then.
std::uint16_t Server::port() const { return http_->port(); }

void Server::stop() {
  // Does nothing if start() never succeeded. http_ is kept, so the destructor's call reaches it
  // again after an explicit stop().
  if (http_) http_->stop();
}

bool Server::auth_ok(const http::Request& request) const {
  if (read_only()) return true;
  const std::string_view presented = presented_token(request);
  // Only the lengths decide how long this takes; an empty token is never accepted.
  return !presented.empty() && primitives::ct::equal(common::as_bytes(presented), common::as_bytes(token_));
}

bool Server::origin_allowed(const http::Request& request) const {
  // The rules below concern only a tokenless server not opened to the public, which would
  // otherwise answer whatever reaches it on loopback, a web page's request included.
  if (!read_only() || allow_public_read_only_) return true;
  // Browsers add Origin to cross-site POSTs, so its mere presence refuses the request, whatever
  // its value.
  if (request.headers.get("Origin")) return false;
  const auto host = request.headers.get("Host");
  // A missing Host is refused too. The check turns away a page whose own host name resolves to
  // loopback.
  return host && common::net::host_header_is_loopback(*host);
}

void Server::handle(http::Exchange& exchange) const {
  const http::Request& request = exchange.request();
  if (request.method != "POST") return answer_status(exchange, 405);
  if (!origin_allowed(request)) return answer_status(exchange, 403);
  // Still ahead of read_body(), so an unauthorized request never has its body read here.
  if (!auth_ok(request)) return answer_json(exchange, 401, encode_error_response(kNullId, {kUnauthorized, "unauthorized"}));

  std::string answer;
  if (auto body = exchange.read_body(kMaxRequestBodyBytes)) {
    answer = dispatch(*body);
  } else if (body.error().is(http::kBodyTooLargeError)) {
    // Sent with HTTP status 200 as a JSON-RPC error, so the client can read the reason; other read
    // failures get a bare 400.
    answer = encode_error_response(kNullId, {kInvalidRequest, std::string(kBodyTooLarge)});
  } else {
    return answer_status(exchange, 400);
  }
  answer_json(exchange, 200, std::move(answer));
}

std::string Server::dispatch(std::string_view body) const {
  auto request = decode_request(body);
  if (!request) return encode_error_response(kNullId, {kParseError, "parse error"});
  const json_view::Value id = request->id;
  if (request->jsonrpc != "2.0") return encode_error_response(id, {kInvalidRequest, "invalid request"});

  const auto method = methods_.find(request->method);
  const bool known = method != methods_.end();
  // Unknown and token-only methods get one and the same refusal, so a read-only caller cannot tell
  // which names exist. This must stay before the plain "method not found" below.
  if (read_only() && (!known || method->second.access == Access::token_only)) {
    return encode_error_response(id, {kMethodNotFound, std::string(kReadOnlyRefusal)});
  }
  if (!known) return encode_error_response(id, {kMethodNotFound, "method not found"});
  auto result = method->second.handler(request->params);
  // A handler's error goes back under the request's own id, and the HTTP status remains 200.
  if (!result) return encode_error_response(id, result.error());
  return encode_response(id, *result);
}

}  // namespace tarvel::rpc
