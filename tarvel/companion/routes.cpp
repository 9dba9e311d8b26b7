#include "tarvel/companion/routes.h"

#include <unistd.h>

#include <array>
#include <string>

#include "common/secret.h"
#include "tarvel/companion/build_children.h"
#include "tarvel/companion/json_exchange.h"
#include "tarvel/companion/requests.h"
#include "tarvel/companion/stateless_routes.h"
#include "tarvel/companion/static_resources.h"
#include "tarvel/companion/status_report.h"

namespace tarvel::companion {
namespace {

namespace http = common::http;
namespace json_view = common::json_view;

constexpr std::string_view kMethodNotAllowed = "method not allowed";

http::Response status_route(ClientScannerServer& server, http::Exchange&) {
  return client_json(200, status_report(server.network(), ::getpid()));
}

http::Response fixed_body(std::string_view content_type, std::string_view body) {
  http::Response response{.status = 200, .body = std::string(body)};
  response.headers.set("Content-Type", content_type);
  return response;
}

http::Response import_page_route(ClientScannerServer&, http::Exchange&) {
  return fixed_body("text/html; charset=utf-8", vault_import_page());
}

http::Response browser_script_route(ClientScannerServer&, http::Exchange&) {
  return fixed_body("application/javascript; charset=utf-8", browser_script());
}

// A JSON object of a route whose request record is not defined yet: any members.
struct PendingRequest {};
common::Status read_json(json_view::Value value, PendingRequest&) {
  return json_view::Fields::of(value, "request").finish();
}

http::Response not_built(const http::Exchange& exchange) {
  return client_error(501, exchange.request().path + " is not built yet");
}

// A route whose handler is still to come reads its request as the finished one will, so that
// method and body faults are answered as they will be, and then says it is not built.
template <typename Request>
http::Response read_then_not_built(ClientScannerServer&, http::Exchange& exchange) {
  Request request;
  if (auto read = read_client_json(exchange, request); !read) return reader_failure(read.error());
  return not_built(exchange);
}

// The body goes to the build child unparsed: the child decodes it whole.
http::Response build_transfer_route(ClientScannerServer& server, http::Exchange& exchange) {
  auto body = read_client_body(exchange);
  if (!body) return reader_failure(body.error());
  const BuildGate::Place place = server.build_gate().try_enter();
  if (!place) {
    common::secure_zero(body->data(), body->size());
    return client_json(429, {{"error", kBuildBusyError}, {"no_broadcast", true}});
  }
  BuildAnswer built = run_build_transfer_subprocess(std::move(*body), server.build_options());
  return client_json(built.status, built.answer);
}

http::Response not_built_route(ClientScannerServer&, http::Exchange& exchange) { return not_built(exchange); }

constexpr auto kPending = &read_then_not_built<PendingRequest>;

const std::array<Route, 21> kRoutes{{
    {"/health", Accepts::any, "", status_route},
    {"/v1/status", Accepts::any, "", status_route},
    {"/v1/vault/register", Accepts::post, kMethodNotAllowed, kPending},
    {"/v1/vault/login", Accepts::post, kMethodNotAllowed, kPending},
    {"/v1/vault/import-mnemonic", Accepts::post, kMethodNotAllowed, kPending},
    {"/v1/vault/create-wallet", Accepts::post, kMethodNotAllowed, kPending},
    {"/v1/vault/2fa/enroll", Accepts::get_or_post, kMethodNotAllowed, not_built_route},
    {"/v1/vault/2fa/verify", Accepts::post, kMethodNotAllowed, kPending},
    {"/v1/wallet/address", Accepts::get, kMethodNotAllowed, not_built_route},
    {"/v1/wallet/balance", Accepts::get, kMethodNotAllowed, not_built_route},
    {"/v1/wallet/scan-balance", Accepts::post, kMethodNotAllowed, kPending},
    {"/v1/wallet/history", Accepts::get, kMethodNotAllowed, not_built_route},
    {"/v1/wallet/receive-qr", Accepts::post, "POST required", kPending},
    {"/v1/ui/vault/import", Accepts::any, "", import_page_route},
    {"/tarvel-client-scanner.js", Accepts::any, "", browser_script_route},
    {"/derive-address", Accepts::any, "", derive_address_route},
    {"/create-wallet", Accepts::any, "", create_wallet_route},
    {"/scan-outputs", Accepts::any, "", scan_outputs_route},
    {"/quote-transfer", Accepts::any, "", quote_transfer_route},
    {"/build-transfer", Accepts::any, "", build_transfer_route},
    {"/v19-import-archive-balance", Accepts::any, "", archive_import_removed_route},
}};

bool accepts(Accepts rule, std::string_view method) {
  switch (rule) {
    case Accepts::any: return true;
    case Accepts::get: return method == "GET";
    case Accepts::post: return method == "POST";
    case Accepts::get_or_post: return method == "GET" || method == "POST";
  }
  return false;
}

}  // namespace

std::span<const Route> route_table() { return kRoutes; }

http::Response route(ClientScannerServer& server, http::Exchange& exchange) {
  const http::Request& request = exchange.request();
  for (const Route& entry : kRoutes) {
    if (entry.path != request.path) continue;
    if (!accepts(entry.accepts, request.method)) return client_error(405, entry.refusal);
    return entry.handler(server, exchange);
  }
  http::Response missing{.status = 404, .body = "404 page not found\n"};
  missing.headers.set("Content-Type", "text/plain; charset=utf-8");
  return missing;
}

}  // namespace tarvel::companion
