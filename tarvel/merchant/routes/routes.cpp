/*
 * Binds each URL path of the service to its handler and turns that binding into what the listener
 * serves. The table lists pattern and handler pairs, service_routes loads them into a multiplexer
 * with the service bound into each entry, and service_handler wraps that multiplexer in the
 * request chain. A request thus passes the chain first, then the multiplexer, then one handler.
 * The handlers defined here keep no state: they answer a fixed redirect or a JSON 404, and the "/"
 * entry picks up whatever no other pattern matches.
 */
#include "tarvel/merchant/routes/routes.h"

#include <functional>
#include <string_view>
#include <vector>

#include "tarvel/merchant/downloads/companion_downloads.h"
#include "tarvel/merchant/http/request_chain.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/routes/account_handlers.h"
#include "tarvel/merchant/routes/address_pool_admin.h"
#include "tarvel/merchant/routes/api_key_handlers.h"
#include "tarvel/merchant/routes/api_key_rotation.h"
#include "tarvel/merchant/routes/chain_view_endpoints.h"
#include "tarvel/merchant/routes/client_scan_feed.h"
#include "tarvel/merchant/routes/client_transfers.h"
#include "tarvel/merchant/routes/dashboard_session.h"
#include "tarvel/merchant/routes/download_endpoints.h"
#include "tarvel/merchant/routes/email_handlers.h"
#include "tarvel/merchant/routes/event_stream.h"
#include "tarvel/merchant/routes/health.h"
#include "tarvel/merchant/routes/merchant_endpoints.h"
#include "tarvel/merchant/routes/metrics.h"
#include "tarvel/merchant/routes/payment_intent_endpoints.h"
#include "tarvel/merchant/routes/probes.h"
#include "tarvel/merchant/routes/security_handlers.h"
#include "tarvel/merchant/routes/transfer_endpoints.h"
#include "tarvel/merchant/routes/two_factor_handlers.h"
#include "tarvel/merchant/routes/user_handlers.h"
#include "tarvel/merchant/routes/wallet_auth.h"
#include "tarvel/merchant/routes/wallet_lite_contracts.h"
#include "tarvel/merchant/routes/webhooks.h"
#include "tarvel/merchant/routes/workspace_export.h"

namespace tarvel::merchant {
namespace {

using common::http::Exchange;

using RouteHandler = std::function<void(Service&, Exchange&)>;

// One row of the table. Rows live only while service_routes runs: the pattern is copied and the
// handler moved out of each row, so nothing refers to a Route afterwards.
struct Route {
  // A view, not a copy. It has to point at text that outlives the row, which string literals and
  // the path constants from the handler headers do; the text of a temporary std::string would
  // dangle.
  std::string_view pattern;
  // Takes the service as an argument, so the table can be built without one. service_routes
  // supplies it later.
  RouteHandler handler;
};

// Every route, one line per pattern, by area. A pattern ending in "/" also owns the paths below it;
// the longest pattern wins. A handler is declared in its module's header as
//   void handle_x(Service& service, common::http::Exchange& exchange);
std::vector<Route> route_table() {
  // The order of the rows decides nothing, since length does:
  // "/api/v1/security/sessions/revoke-others" wins over "/api/v1/security/sessions/" although it
  // is listed after it. A pattern without a closing slash owns just that path, which is why many
  // areas have two rows: "/api/v1/wallets" for the collection and "/api/v1/wallets/" for
  // "/api/v1/wallets/abc". The test keeps its own copy of these patterns, so a new row is covered
  // there only once it is added to that list too.
  return {
      // Probes, metrics and the seed registry.
      {"/healthz", handle_health},
      {"/livez", handle_livez},
      {"/readyz", handle_readyz},
      {"/api/v1/seed-registry", handle_seed_registry},
      {"/metrics", handle_metrics},

      // Wallet-lite pages, contracts and the public companion downloads.
      {"/wallet", handle_wallet_lite_page},
      {"/wallet/", handle_wallet_lite_page},
      {"/api/v1/wallet-lite/status", handle_wallet_lite_status},
      {"/wallet-lite/status", handle_wallet_lite_status},
      {"/wallet-lite/downloads", handle_wallet_lite_downloads},
      {"/wallet-lite/vault-policy", handle_wallet_lite_vault_policy},
      {"/api/v1/wallet-lite/companion-policy", handle_wallet_lite_companion_policy},
      {"/api/v1/wallet-lite/downloads", handle_wallet_lite_downloads},
      {"/api/v1/wallet-lite/vault-policy", handle_wallet_lite_vault_policy},
      {"/downloads/tarvel-wallet-companion/linux-amd64/tarvel_linux_amd64_prod", handle_public_companion_download},
      {"/downloads/tarvel-wallet-companion/windows-amd64/tarvel_windows_amd64_companion.exe",
       handle_public_companion_download},
      {"/downloads/tarvel-wallet-companion/windows-amd64/murokcore.dll", handle_public_companion_download},
      {kPublicCompanionZipURL, handle_public_companion_zip},

      // Dashboard.
      {"/tarveladmin", handle_dashboard},
      {"/tarveladmin/", handle_tarveladmin_subpath},
      {"/tarveladmin/login", handle_dashboard_login},
      {"/tarveladmin/signup", handle_dashboard_signup},
      {"/tarveladmin/logout", handle_dashboard_logout},
      {"/tarveladmin/bootstrap-owner", handle_bootstrap_owner},
      {"/tarveladmin/workspace", handle_dashboard_workspace},
      {"/tarveladmin/workspace/export", handle_dashboard_workspace_export},
      {"/tarveladmin/workspace/import", handle_dashboard_workspace_import},
      {"/dashboard", handle_legacy_dashboard},
      {"/dashboard/", handle_legacy_dashboard},

      // Account and security API.
      {"/api/v1/auth/bootstrap-status", handle_auth_bootstrap_status},
      {"/api/v1/auth/me", handle_auth_me},
      {"/api/v1/auth/reverify", handle_auth_reverify},
      {"/api/v1/auth/2fa-stepup", handle_auth_2fa_stepup},
      {"/api/v1/auth/email/verify/request", handle_email_verify_request},
      {"/api/v1/auth/email/verify/confirm", handle_email_verify_confirm},
      {"/api/v1/auth/password-reset/request", handle_password_reset_request},
      {"/api/v1/auth/password-reset/confirm", handle_password_reset_confirm},
      {"/api/v1/security/sessions", handle_security_sessions},
      {"/api/v1/security/sessions/", handle_security_sessions},
      {"/api/v1/security/sessions/revoke-others", handle_security_revoke_other_sessions},
      {"/api/v1/security/users", handle_users},
      {"/api/v1/security/users/", handle_user_detail},
      {"/api/v1/security/2fa/setup", handle_2fa_setup},
      {"/api/v1/security/2fa/confirm", handle_2fa_confirm},
      {"/api/v1/security/2fa/cancel", handle_2fa_cancel},
      {"/api/v1/security/2fa/disable", handle_2fa_disable},
      {"/api/v1/security/beneficiaries", handle_beneficiaries},
      {"/api/v1/security/beneficiaries/", handle_beneficiary_detail},
      {"/api/v1/security/policy", handle_policy},
      {"/api/v1/security/audit", handle_audit_logs},
      {"/api/v1/security/events", handle_security_events},
      {"/api/v1/security/api-keys", handle_api_keys_manage},
      {kAPIKeyDetailPath, handle_api_key_detail},

      // Merchant REST API.
      {"/api/v1/admin/register", handle_admin_register},
      {"/api/v1/admin/address-pool", handle_admin_address_pool},
      {"/public/register", handle_public_register},
      {"/api/v1/me", handle_me},
      {"/api/v1/runtime", handle_runtime},
      {"/api/v1/stream", handle_event_stream},
      {"/api/v1/wallets", handle_wallets},
      {"/api/v1/wallets/", handle_wallet_detail},
      {"/api/v1/address/validate", handle_address_validate},
      {"/api/v1/client-scan/outputs", handle_client_scan_outputs},
      {"/api/v1/wallet-auth/challenge", handle_wallet_auth_challenge},
      {"/api/v1/wallet-auth/authorize", handle_wallet_auth_authorize},
      {"/api/v1/wallet-auth/status", handle_wallet_auth_status},
      {"/api/v1/client-transfer/intent", handle_client_transfer_intent},
      {kClientTransferSubmitPath, handle_client_transfer_submit},
      {"/api/v1/client-transfer/record", handle_client_transfer_record},
      {"/api/v1/v19-migration/import-credit", handle_removed_migration_import_credit},
      {"/api/v1/client-companion/manifest", handle_client_companion_manifest},
      {"/api/v1/wallet-apps/manifest", handle_wallet_apps_manifest},
      {"/downloads/tarvel-companion/linux-amd64/tarvel_linux_amd64_prod", handle_client_companion_download},
      {"/downloads/tarvel-companion/windows-amd64/tarvel_windows_amd64_companion.exe", handle_client_companion_download},
      {"/downloads/tarvel-companion/windows-amd64/murokcore.dll", handle_client_companion_download},
      {"/downloads/tarvel/extension/tarvel-extension.zip", handle_wallet_apps_download},
      // Matches neither package (see wallet_app_for_path), so it answers 404 for any files present.
      {"/downloads/tarvel/desktop/windows-amd64/tarvel-desktop-windows.zip", handle_wallet_apps_download},
      {"/downloads/tarvel-wallet-apps/extension/tarvel_browser_extension_buildfix14k.zip", handle_wallet_apps_download},
      {"/downloads/tarvel-wallet-apps/desktop/windows-amd64/tarvel_desktop_windows_amd64_buildfix14k.zip",
       handle_wallet_apps_download},
      {"/api/v1/payment-intents", handle_payment_intents},
      {"/api/v1/payment-intents/", handle_payment_intent_detail},
      {"/api/v1/transfers/quote", handle_transfer_quote},
      {"/api/v1/transfers", handle_transfers},
      {"/api/v1/transfers/", handle_transfer_detail},
      {"/api/v1/webhooks", handle_webhooks},
      {"/api/v1/webhooks/", handle_webhook_delivery_ops},
      {"/api/v1/events", handle_events},

      // Public chain view and miner downloads.
      {"/api/v1/vorn-chain/summary", handle_vorn_chain_summary},
      {"/api/v1/vorn-chain/block", handle_vorn_chain_block},
      {"/api/v1/vorn-chain/nodes", handle_vorn_chain_nodes},
      {"/api/v1/vorn-chain/miner-heartbeat", handle_vorn_surface_miner_heartbeat},
      {"/api/v1/vorn-chain/miner-download", handle_vorn_surface_miner_download_manifest},
      {"/api/v1/vorn-chain/miner-downloads", handle_vorn_surface_miner_downloads_manifest},
      {"/downloads/tarvel/surface-node-miner/windows-amd64/tarvel_surface_node_miner_windows_amd64_latest.zip",
       handle_vorn_surface_miner_download},
      {"/downloads/tarvel/surface-node-miner/windows-amd64/"
       "tarvel_surface_node_miner_windows_amd64_cr5t15_full_clean_reset.zip",
       handle_vorn_surface_miner_download},
      {"/downloads/tarvel/surface-node-miner/windows-amd64/tarvel_surface_node_miner_windows_amd64_cr5t13_download_hub.zip",
       handle_vorn_surface_miner_download},
      {"/downloads/tarvel/surface-node-miner/windows-amd64/"
       "tarvel_surface_node_miner_windows_amd64_cr5t12_windows_compat.zip",
       handle_vorn_surface_miner_download},
      {"/downloads/tarvel/surface-node-miner/windows-amd64/tarvel_surface_node_miner_windows_amd64_cr5t5_compilefix11.zip",
       handle_vorn_surface_miner_download},
      {"/downloads/tarvel/surface-node-miner/windows-amd64/tarvel_surface_node_miner_windows_amd64_cr5t5_compilefix10.zip",
       handle_vorn_surface_miner_download},
      {"/downloads/tarvel/surface-node-miner/linux-amd64/tarvel_surface_node_miner_linux_amd64_latest.tar.gz",
       handle_vorn_surface_miner_download},
      {"/downloads/tarvel/surface-node-miner/linux-amd64/"
       "tarvel_surface_node_miner_linux_amd64_cr5t15_full_clean_reset.tar.gz",
       handle_vorn_surface_miner_download},
      {"/downloads/tarvel/surface-node-miner/linux-amd64/tarvel_surface_node_miner_linux_amd64_cr5t13_download_hub.tar.gz",
       handle_vorn_surface_miner_download},
      {"/downloads/tarvel/surface-node-miner/macos-arm64/tarvel_surface_node_miner_macos_arm64_latest.tar.gz",
       handle_vorn_surface_miner_download},
      {"/downloads/tarvel/surface-node-miner/macos-arm64/tarvel_surface_node_miner_macos_arm64_cr5t13_download_hub.tar.gz",
       handle_vorn_surface_miner_download},
      {"/downloads/tarvel/surface-node-miner/macos-amd64/tarvel_surface_node_miner_macos_amd64_latest.tar.gz",
       handle_vorn_surface_miner_download},
      {"/downloads/tarvel/surface-node-miner/macos-amd64/tarvel_surface_node_miner_macos_amd64_cr5t13_download_hub.tar.gz",
       handle_vorn_surface_miner_download},
      {"/vorn", handle_vorn_chain_page},
      {"/cube", handle_vorn_chain_page},

      // Every path without a pattern of its own.
      {"/", handle_public_root},
  };
}

// Answers a redirect with an empty body. Status 303 tells the client to fetch the target with GET
// whatever method it used, so a PUT or DELETE is not repeated at the new location. The result of
// respond is dropped, because nothing is left to do here if the answer cannot be sent.
void see_other(Exchange& exchange, std::string_view location) {
  common::http::Response response{.status = 303};
  // The callers pass fixed paths, so no text from the request ends up in the header, and a query
  // string on the original URL is not carried over to the target.
  response.headers.set("Location", location);
  (void)exchange.respond(std::move(response));
}

}  // namespace

// Builds a new multiplexer on each call and shares nothing with earlier ones. The test relies on
// this to inspect the patterns of one while another is serving.
common::http::Mux service_routes(Service& service) {
  common::http::Mux mux;
  // The temporary vector lives until the loop ends. The reference is not const so that each
  // handler can be moved out of its row instead of copied.
  for (Route& route : route_table()) {
    // The multiplexer gets a std::string of its own because the row and its view are about to go
    // away. The lambda adapts the two-argument handler to the one-argument form the multiplexer
    // calls: it owns the handler but holds the service by reference, hence the rule that the
    // service outlives the result. The two arguments use different members of the row, so the
    // order in which they are evaluated does not matter.
    mux.handle(std::string(route.pattern),
               [&service, handler = std::move(route.handler)](Exchange& exchange) { handler(service, exchange); });
  }
  // The result still refers to the service through each of its lambdas, and so does anything it is
  // moved into.
  return mux;
}

// Has a side effect on the service besides returning the handler, which is why service_routes
// exists apart from it for callers that want the routes alone.
common::http::Handler service_handler(Service& service) {
  // The recorder is only stored here; the service decides when to run it and passes the stop token
  // that ends it. The lambda keeps a reference to the service it is stored in, so it stays valid
  // as long as that service does.
  service.set_metrics_recorder(
      [&service](std::stop_token stop) { record_wallet_lite_metrics(service, std::move(stop)); });
  // The chain goes around the whole multiplexer, not around single routes, so its checks also
  // cover paths without a route, such as "/no/route".
  return request_chain(service, service_routes(service));
}

// Needs nothing from the service; the parameter is there to fit the common handler signature.
void handle_public_root(Service& /*service*/, Exchange& exchange) {
  // The "/" pattern matches any path that no longer pattern took, so the path has to be compared
  // to tell the real root from a miss: "/" is redirected, "/nothing/at/all" falls through to the
  // 404.
  if (common::http::decoded_path(exchange.request()) == "/") {
    see_other(exchange, "/wallet");
    // Each exchange gets one answer; without this return the 404 below would be attempted after
    // the redirect.
    return;
  }
  write_err(exchange, 404, "not found");
}

// Receives only what the longer dashboard patterns leave over. "/tarveladmin/login" has a row of
// its own and does not arrive here, while "/tarveladmin/x" does.
void handle_tarveladmin_subpath(Service& /*service*/, Exchange& exchange) {
  // The slash form is sent to the form without it, so the dashboard page itself is served under
  // one path.
  if (common::http::decoded_path(exchange.request()) == "/tarveladmin/") {
    see_other(exchange, "/tarveladmin");
    return;
  }
  // The same status and body as the catch-all, so a client cannot tell from the answer which of
  // the two handlers refused the path.
  write_err(exchange, 404, "not found");
}

// Does not look at the path: both "/dashboard" and "/dashboard/" are registered to it, and the
// rest of the path is dropped, so "/dashboard/x" also ends at "/wallet".
void handle_legacy_dashboard(Service& /*service*/, Exchange& exchange) { see_other(exchange, "/wallet"); }

}  // namespace tarvel::merchant
