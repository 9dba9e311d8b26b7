/*
 * Finds the handler for a request path in one fixed table and runs it. route walks the table,
 * refuses a wrong method with the entry's own text, and otherwise hands the server and the
 * exchange to the handler. Most handlers live in other units; the ones here serve the status, two
 * fixed resources and the transfer build, which is passed to a child process under a limit on
 * entry.
 */
#include "tarvel/companion/routes.h"

#include <unistd.h>

#include <array>
#include <string>

#include "common/secret.h"
#include "tarvel/companion/build_children.h"
#include "tarvel/companion/json_exchange.h"
#include "tarvel/companion/requests.h"
#include "tarvel/companion/second_factor.h"
#include "tarvel/companion/stateless_routes.h"
#include "tarvel/companion/static_resources.h"
#include "tarvel/companion/status_report.h"
#include "tarvel/companion/vault_routes.h"

namespace tarvel::companion {
namespace {

namespace http = common::http;
namespace json_view = common::json_view;

constexpr std::string_view kMethodNotAllowed = "method not allowed";

http::Response status_route(ClientScannerServer& server, http::Exchange&) {
  return client_json(200, status_report(server.network(), ::getpid()));
}

// Copies the body into the response, so the view need not outlive the call.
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

// The body goes to the build child unparsed: the child decodes it whole.
http::Response build_transfer_route(ClientScannerServer& server, http::Exchange& exchange) {
  // The body is read before a place is asked for, so a slow upload does not hold one.
  auto body = read_client_body(exchange);
  if (!body) return reader_failure(body.error());
  // The place is a named local and so lives until the function returns, which spans the whole run
  // of the child.
  const BuildGate::Place place = server.build_gate().try_enter();
  if (!place) {
    // The body can carry the wallet's mnemonic, so a refused request is wiped before its memory is
    // released.
    common::secure_zero(body->data(), body->size());
    return client_json(429, {{"error", kBuildBusyError}, {"no_broadcast", true}});
  }
  // The body is moved away here and must not be used afterwards. Status and answer are both taken
  // from the build's result.
  BuildAnswer built = run_build_transfer_subprocess(std::move(*body), server.build_options());
  return client_json(built.status, built.answer);
}

// The size has to match the entries: too many do not compile, but too few would leave entries with
// an empty path and a null handler. Entries with Accepts::any have an empty refusal because it is
// never read for them.
const std::array<Route, 21> kRoutes{{
    {"/health", Accepts::any, "", status_route},
    {"/v1/status", Accepts::any, "", status_route},
    {"/v1/vault/register", Accepts::post, kMethodNotAllowed, vault_register_route},
    {"/v1/vault/login", Accepts::post, kMethodNotAllowed, vault_login_route},
    {"/v1/vault/import-mnemonic", Accepts::post, kMethodNotAllowed, vault_import_mnemonic_route},
    {"/v1/vault/create-wallet", Accepts::post, kMethodNotAllowed, vault_create_wallet_route},
    {"/v1/vault/2fa/enroll", Accepts::post, kMethodNotAllowed, vault_2fa_enroll_route},
    {"/v1/vault/2fa/verify", Accepts::post, kMethodNotAllowed, vault_2fa_verify_route},
    {"/v1/wallet/address", Accepts::get, kMethodNotAllowed, wallet_address_route},
    {"/v1/wallet/balance", Accepts::get, kMethodNotAllowed, wallet_balance_route},
    {"/v1/wallet/scan-balance", Accepts::post, kMethodNotAllowed, wallet_scan_balance_route},
    {"/v1/wallet/history", Accepts::get, kMethodNotAllowed, wallet_history_route},
    {"/v1/wallet/receive-qr", Accepts::post, "POST required", wallet_receive_qr_route},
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
  }
  // Reached only by a value outside the enumerators, which is then refused.
  return false;
}

}  // namespace

// The span views a constant with static storage, so it stays valid for the life of the program.
std::span<const Route> route_table() { return kRoutes; }

http::Response route(ClientScannerServer& server, http::Exchange& exchange) {
  const http::Request& request = exchange.request();
  for (const Route& entry : kRoutes) {
    if (entry.path != request.path) continue;
    // The first entry with the path settles the answer. A HEAD request to "/v1/wallet/balance"
    // gets 405, since only the exact text "GET" passes there.
    if (!accepts(entry.accepts, request.method)) return client_error(405, entry.refusal);
    return entry.handler(server, exchange);
  }
  http::Response missing{.status = 404, .body = "404 page not found\n"};
  missing.headers.set("Content-Type", "text/plain; charset=utf-8");
  return missing;
}

}  // namespace tarvel::companion
