/*
 * Serves the wallet-lite page and four JSON contracts, all over GET alone. The builders in the
 * unnamed namespace each return a whole JSON object; the handlers below them check the method
 * first, then call their builder and write what it returns. The contracts are fixed text, partly
 * shared through the constants, except for the node's block count in the status and the two
 * companion entries in the downloads, which are looked up for each request. When one of those
 * lookups fails the HTTP status is still 200 and the body tells of it. The functions here keep no
 * state between requests.
 */
#include "tarvel/merchant/routes/wallet_lite_contracts.h"

#include <string>
#include <vector>

#include "common/json_object.h"
#include "tarvel/merchant/downloads/companion_downloads.h"
#include "tarvel/merchant/downloads/wallet_lite_markers.h"
#include "tarvel/merchant/http/respond.h"
#include "tarvel/merchant/routes/health.h"
#include "tarvel/merchant/service/client_address.h"
#include "tarvel/merchant/service/node_deadline.h"
#include "tarvel/merchant/web/security_headers.h"
#include "tarvel/merchant/web/wallet_lite_page.h"

namespace tarvel::merchant {
namespace {

using common::JsonMember;
using common::JsonObject;
using common::http::Exchange;

// Goes out as "version" in the status and the companion policy, while the downloads and the vault
// policy put kOnboardingVersion under that same key. A client therefore can't compare "version"
// across the four contracts; the status carries both, the second one as "cr5t19_version".
constexpr std::string_view kLiteVersion = "cr5t18-consumer-wallet-lite-v1";
constexpr std::string_view kOnboardingVersion = "cr5t19-wallet-vault-onboarding-v1";
// One constant fills "required_companion_marker" in the status and the downloads, the first of
// "accepted_markers" in the companion policy, and "version_marker" in all three. The marker
// announced as required and the one announced as accepted thus can't drift apart.
constexpr std::string_view kLiteMarker = "TARVEL_CR5T18_CONSUMER_WALLET_LITE=1";
// The markers from here on each go into more than one contract, which is why they are constants; a
// marker used once stands as a literal in its builder. The value is shared but the key may differ:
// kClipboardToastMarker is "cr5t19g_clipboard_toast_marker" in the status and
// "clipboard_toast_marker" in the downloads.
constexpr std::string_view kNoOmissionMarker = "TARVEL_CR5T19B_COMPLETE_NO_OMISSION_SOP=1";
constexpr std::string_view kLocal2faQrMarker = "TARVEL_CR5T19B_LOCAL_2FA_QR_SVG=1";
constexpr std::string_view kLocalVault2faMarker = "TARVEL_CR5T19_LOCAL_VAULT_2FA=1";
constexpr std::string_view kRelayCompatibleMarker = "TARVEL_CR5T19_RELAY_NODE_WALLET_COMPATIBLE=1";
constexpr std::string_view kRootRedirectMarker = "TARVEL_CR5T19A_ROOT_WALLET_REDIRECT=1";
constexpr std::string_view kAdminRouteMarker = "TARVEL_CR5T19A_TARVELADMIN_ROUTE=1";
constexpr std::string_view kVornButtonMarker = "TARVEL_CR5T19A_VORN_DASHBOARD_BUTTON_TO_WALLET=1";
constexpr std::string_view kClipboardToastMarker = "TARVEL_CR5T19G_CLIPBOARD_TOAST=1";
constexpr std::string_view kHideDebugMarker = "TARVEL_CR5T19H_HIDE_PUBLIC_DEBUG_MARKERS=1";
constexpr std::string_view kInstallPathFixMarker = "TARVEL_CR5T19H_COMPANION_INSTALL_PATH_FIX=1";
constexpr std::string_view kRealNewlinesMarker = "TARVEL_CR5T19H_COMPANION_PS_REAL_NEWLINES=1";

// Shared by three contracts under three keys: "required_companion_urls" in the status,
// "probe_urls" in the companion policy and "companion_probe_urls" in the downloads. The addresses
// are loopback, so they mean the machine of whoever opens them; nothing here calls them. The order
// is part of the contract, since the tests compare the array element by element.
JsonMember companion_probe_urls() {
  return JsonMember::nested(
      std::vector<std::string>{"http://127.0.0.1:28777/v1/status", "http://127.0.0.1:28777/health"});
}

// Every member of the status contract but the three that follow the node.
JsonObject status_contract() {
  // The keys stand in byte order, where an underscore sorts before a lower-case letter, so
  // "cr5t19_version" comes before "cr5t19c_...". There are 65 members here and the handler adds 3,
  // which gives the 68 the status test expects; a new member needs that number changed as well.
  return {
      {"companion_download_portal_marker", kCompanionDownloadPortalMarker},
      {"companion_downloads_url", "/api/v1/wallet-lite/downloads"},
      {"companion_required", true},
      {"complete_no_omission_sop_marker", kNoOmissionMarker},
      {"cr5t19_version", kOnboardingVersion},
      {"cr5t19c_companion_download_on_missing_marker", "TARVEL_CR5T19C_COMPANION_DOWNLOAD_ON_MISSING_ONLY=1"},
      {"cr5t19c_vorn_open_wallet_copy_marker", "TARVEL_CR5T19C_VORN_OPEN_WALLET_COPY=1"},
      {"cr5t19c_windows_companion_install_guide_marker", "TARVEL_CR5T19C_WINDOWS_COMPANION_INSTALL_GUIDE=1"},
      {"cr5t19d_masked_address_receive_qr_marker", "TARVEL_CR5T19D_MASKED_ADDRESS_RECEIVE_QR=1"},
      {"cr5t19d_transfer_preflight_ux_marker", "TARVEL_CR5T19D_TRANSFER_PREFLIGHT_UX=1"},
      {"cr5t19d_v2_public_route_status_marker", "TARVEL_CR5T19D_V2_PUBLIC_ROUTE_STATUS_FIX=1"},
      {"cr5t19d_v2_tarveladmin_login_get_marker", "TARVEL_CR5T19D_V2_TARVELADMIN_LOGIN_GET=1"},
      {"cr5t19d_v3_frontend_init_fix_marker", "TARVEL_CR5T19D_V3_FRONTEND_INIT_FIX=1"},
      {"cr5t19d_v3_vorn_health_ready_mapping_marker", "TARVEL_CR5T19D_V3_VORN_HEALTH_READY_MAPPING=1"},
      {"cr5t19d_v3_wallet_diagnostics_marker", "TARVEL_CR5T19D_V3_WALLET_DIAGNOSTICS=1"},
      {"cr5t19d_wallet_account_state_marker", "TARVEL_CR5T19D_WALLET_ACCOUNT_STATE=1"},
      {"cr5t19f_admin_signup_get_safe_marker", "TARVEL_CR5T19F_ADMIN_SIGNUP_GET_SAFE=1"},
      {"cr5t19f_receive_qr_client_fallback_marker", "TARVEL_CR5T19F_RECEIVE_QR_CLIENT_FALLBACK=1"},
      {"cr5t19f_transfer_masked_recipient_marker", "TARVEL_CR5T19F_TRANSFER_MASKED_RECIPIENT=1"},
      {"cr5t19g_admin_signup_post_safe_marker", "TARVEL_CR5T19G_ADMIN_SIGNUP_POST_SAFE=1"},
      {"cr5t19g_balance_diagnostic_marker", "TARVEL_CR5T19G_BALANCE_DIAGNOSTIC_TEXT=1"},
      {"cr5t19g_clipboard_toast_marker", kClipboardToastMarker},
      {"cr5t19g_companion_zip_installer_marker", kCompanionZipInstallerMarker},
      {"cr5t19h_admin_preauth_hardened_marker", "TARVEL_CR5T19H_ADMIN_PREAUTH_HARDENED=1"},
      {"cr5t19h_companion_install_path_fix_marker", kInstallPathFixMarker},
      {"cr5t19h_companion_ps_real_newlines_marker", kRealNewlinesMarker},
      {"cr5t19h_hide_public_debug_markers_marker", kHideDebugMarker},
      {"cr5t19i_chain_records_query_marker", "TARVEL_CR5T19I_CHAIN_RECORDS_QUERY=1"},
      {"cr5t19i_mnemonic_onetime_display_marker", "TARVEL_CR5T19I_MNEMONIC_ONETIME_DISPLAY=1"},
      {"cr5t19i_new_wallet_multi_vault_marker", "TARVEL_CR5T19I_NEW_WALLET_MULTI_VAULT=1"},
      {"cr5t19i_wallet_balance_scan_marker", "TARVEL_CR5T19I_WALLET_BALANCE_SCAN=1"},
      {"cr5t19j_balance_state_classifier_marker", "TARVEL_CR5T19J_BALANCE_STATE_CLASSIFIER=1"},
      {"cr5t19j_companion_compatibility_matrix_marker", "TARVEL_CR5T19J_COMPANION_COMPATIBILITY_MATRIX=1"},
      {"cr5t19j_login_balance_without_companion_marker", "TARVEL_CR5T19J_LOGIN_BALANCE_WITHOUT_COMPANION=1"},
      {"cr5t19j_transfer_sign_compat_marker", "TARVEL_CR5T19J_TRANSFER_SIGN_COMPAT=1"},
      {"dashboard_no_seed_custody_marker", kNoSeedCustodyMarker},
      {"legacy_dashboard_redirect", "/wallet"},
      {"local_2fa_qr_svg_marker", kLocal2faQrMarker},
      {"local_vault_2fa_marker", kLocalVault2faMarker},
      {"login_url", "/wallet/login"},
      {"network", "mainnet"},
      {"original_dashboard_unchanged", false},
      {"public_node_onboarding_marker", "TARVEL_CR5T18_PUBLIC_NODE_ONBOARDING=1"},
      {"register_url", "/wallet/register"},
      {"relay_node_wallet_compatible_marker", kRelayCompatibleMarker},
      {"required_companion_marker", kLiteMarker},
      {"required_companion_urls", companion_probe_urls()},
      {"root_redirect", "/wallet"},
      {"root_wallet_redirect_marker", kRootRedirectMarker},
      {"secret_boundary",
       "browser wallet page never asks for seed, mnemonic, spend key, scanner key, or private key; signing remains "
       "in the local companion"},
      {"seed_relay_registry_marker", "TARVEL_CR5T18_SEED_RELAY_REGISTRY=1"},
      {"sentinel_metrics_marker", "TARVEL_CR5T18_SENTINEL_METRICS_READY=1"},
      {"target_spacing_seconds", kTargetSpacingSeconds},
      {"tarveladmin_route_marker", kAdminRouteMarker},
      {"tarveladmin_url", "/tarveladmin"},
      {"vault_policy_url", "/api/v1/wallet-lite/vault-policy"},
      {"vault_url", "/wallet/vault"},
      {"version", kLiteVersion},
      {"version_marker", kLiteMarker},
      {"vorn_dashboard_button_target", "/wallet"},
      {"vorn_dashboard_button_wallet_marker", kVornButtonMarker},
      {"vorn_url", "/vorn"},
      {"wallet_url", "/wallet"},
      {"wallet_vault_onboarding_marker", kWalletOnboardingMarker},
      {"windows_companion_deploy_fix_marker", kWindowsDeployFixMarker},
  };
}

// Builds the same object for every request: "ok" is a constant and says nothing about a companion
// being present. The "hard_fail_if" and "soft_warn_if" entries are sentences for the reader of the
// contract; no code here evaluates them. The two probe URLs explain the first soft warning, where
// /health answers but /v1/status does not.
JsonObject companion_policy() {
  // The marker is wrapped in std::string because a string_view does not convert to one implicitly,
  // and the vector's list needs strings. The plain literals beside it convert by themselves.
  return {
      {"accepted_markers", JsonMember::nested(std::vector<std::string>{
                               std::string(kLiteMarker), "TARVEL_COMPANION_UPDATE_SINGLE_UNLOCK=1",
                               "TARVEL_LOCAL_TRANSFER_KEY_IMAGE_DEDUPE=1"})},
      {"download_manifest", "/api/v1/client-companion/manifest"},
      {"hard_fail_if", JsonMember::nested(std::vector<std::string>{
                           "companion not reachable", "network is not mainnet",
                           "missing CR5T18 wallet-lite marker after CR5T18 companion rollout"})},
      {"min_api", 1},
      {"network", "mainnet"},
      {"ok", true},
      {"probe_urls", companion_probe_urls()},
      {"secret_boundary", "local-only signing; no mnemonic/private key entry in the HTTPS dashboard page"},
      {"soft_warn_if", JsonMember::nested(std::vector<std::string>{
                           "legacy companion answers /health but not /v1/status", "wallet locked",
                           "local scan is not complete"})},
      {"version", kLiteVersion},
      {"version_marker", kLiteMarker},
  };
}

// The top-level "ok" is fixed at true and covers the contract, not the files. Each platform entry
// has its own "ok": with no Windows file installed, "windows" shrinks to "error", "ok": false and
// "platform", while "linux" and the top level still say true. A client has to look at the entry
// before it offers a download.
JsonObject downloads_contract(Service& service) {
  // Both entries are built as locals ahead of the list so that they can be moved into their nested
  // members; neither may be read after the return expression has moved it.
  JsonObject windows = companion_platform_entry(service, kWindowsCompanionPlatform);
  JsonObject linux = companion_platform_entry(service, kLinuxCompanionPlatform);
  return {
      {"clipboard_toast_marker", kClipboardToastMarker},
      {"companion_download_portal_marker", kCompanionDownloadPortalMarker},
      {"companion_probe_urls", companion_probe_urls()},
      {"complete_no_omission_sop_marker", kNoOmissionMarker},
      {"dashboard_no_seed_custody_marker", kNoSeedCustodyMarker},
      // Nothing signs these files and nothing checks a signature: each carries its SHA-256 only.
      {"download_security_model",
       "dashboard serves checksummed binaries only; wallet secrets stay in local companion vault"},
      {"hide_public_debug_markers_marker", kHideDebugMarker},
      {"install_help", "/wallet#install"},
      {"install_path_fix_marker", kInstallPathFixMarker},
      {"linux", JsonMember::nested(std::move(linux))},
      {"local_2fa_qr_svg_marker", kLocal2faQrMarker},
      {"node_relay_user_compatibility",
       "relay/node/miner operators can use the same wallet UI on their personal machine if they run a local "
       "companion; never store mnemonic/private keys on public relay VPS"},
      {"ok", true},
      {"powershell_real_newlines_marker", kRealNewlinesMarker},
      {"public_downloads", true},
      {"required_companion_marker", kLiteMarker},
      {"version", kOnboardingVersion},
      {"version_marker", kLiteMarker},
      {"wallet_vault_onboarding_marker", kWalletOnboardingMarker},
      {"windows", JsonMember::nested(std::move(windows))},
      {"windows_companion_deploy_fix_marker", kWindowsDeployFixMarker},
      {"windows_zip_installer_marker", kCompanionZipInstallerMarker},
  };
}

// Describes the local companion's vault as constant text, so it needs neither the service nor the
// node. The endpoints it lists are loopback addresses of the companion, not routes of this server.
JsonObject vault_policy() {
  // The false values for "dashboard_server_receives_mnemonic" and
  // "dashboard_server_receives_totp_secret" are literals, not the outcome of a check. Whoever
  // changes which secrets the dashboard handles must change them by hand. The nested objects keep
  // their keys in byte order too, and the tests compare that order for "mnemonic_import".
  return {
      {"complete_no_omission_sop_marker", kNoOmissionMarker},
      {"dashboard_no_seed_custody_marker", kNoSeedCustodyMarker},
      {"local_2fa_qr_svg_marker", kLocal2faQrMarker},
      {"local_companion_contract", JsonMember::nested(JsonObject{
                                       {"balance", "GET http://127.0.0.1:28777/v1/wallet/balance"},
                                       {"derive_address", "GET http://127.0.0.1:28777/v1/wallet/address"},
                                       {"import_24_words", "POST http://127.0.0.1:28777/v1/vault/import-mnemonic"},
                                       {"login", "POST http://127.0.0.1:28777/v1/vault/login"},
                                       {"register", "POST http://127.0.0.1:28777/v1/vault/register"},
                                   })},
      {"local_vault_2fa_marker", kLocalVault2faMarker},
      {"mnemonic_import", JsonMember::nested(JsonObject{
                              {"allowed_only_in", "local companion native/localhost vault flow"},
                              {"dashboard_page_must_not_post_mnemonic", true},
                              {"dashboard_server_receives_mnemonic", false},
                              {"words", 24},
                          })},
      {"ok", true},
      {"operator_policy",
       "relay/node/miner operators should keep wallet vaults on their own local machine or HSM-class vault, not on "
       "shared public relay nodes"},
      {"relay_node_wallet_compatible_marker", kRelayCompatibleMarker},
      {"root_wallet_redirect_marker", kRootRedirectMarker},
      {"tarveladmin_route_marker", kAdminRouteMarker},
      {"two_factor", JsonMember::nested(JsonObject{
                         {"dashboard_server_receives_totp_secret", false},
                         {"qr_endpoint", "http://127.0.0.1:28777/v1/vault/2fa/enroll"},
                         {"type", "TOTP enrollment generated by local companion"},
                         {"verify_endpoint", "http://127.0.0.1:28777/v1/vault/2fa/verify"},
                     })},
      {"vault_identity", JsonMember::nested(JsonObject{
                             {"email", "local vault label and recovery contact only; not a custodial cloud login"},
                             {"kdf", "local companion should use memory-hard KDF such as Argon2id/scrypt with "
                                     "per-vault salt"},
                             {"password", "used by local companion to derive an encryption key for the local vault"},
                         })},
      {"version", kOnboardingVersion},
      {"vorn_dashboard_button_wallet_marker", kVornButtonMarker},
      {"wallet_vault_onboarding_marker", kWalletOnboardingMarker},
      {"windows_companion_deploy_fix_marker", kWindowsDeployFixMarker},
  };
}

}  // namespace

// Answers 200 even when the node can't be reached, so a client has to read "ok" and not the HTTP
// status to learn whether the chain data is good.
void handle_wallet_lite_status(Service& service, Exchange& exchange) {
  // A refused method has already been answered when this returns false, so the handler must write
  // nothing more. Checking here also means that a POST never costs a call to the node.
  if (!allow_only_get(exchange)) return;
  JsonObject contract = status_contract();
  {
    // The deadline is built from the exchange's stop token, which ties the node call to the
    // client's connection as well as to the time-out. It has to outlive the call that uses its
    // token, and the enclosing block ends it before the answer is written.
    const NodeDeadline deadline(service, exchange.stop_token());
    const auto height = service.rpc().get_block_count(deadline.token());
    // All three members derive from the one result, so they can't contradict each other. A count
    // of 42 gives 42, "ready" and true; a failed call gives 0, "node_rpc_unavailable" and false.
    // The 0 is a filler in that case, and only "ok" or "chain_status" tells it from a real count
    // of zero.
    contract.insert({{"block_count", height.value_or(0)},
                     {"chain_status", height ? "ready" : "node_rpc_unavailable"},
                     {"ok", height.has_value()}});
  }
  // The three members were added after the fixed ones, yet the answer must come out in key order,
  // with "block_count" first; the tests check this on the body.
  write_json(exchange, 200, contract);
}

// The service is unused, and the parameter is there to give the handler the same signature as the
// others.
void handle_wallet_lite_companion_policy(Service& /*service*/, Exchange& exchange) {
  if (allow_only_get(exchange)) write_json(exchange, 200, companion_policy());
}

// The contract is rebuilt for each GET, so a companion file that is put in place or replaced shows
// up in the next answer.
void handle_wallet_lite_downloads(Service& service, Exchange& exchange) {
  if (allow_only_get(exchange)) write_json(exchange, 200, downloads_contract(service));
}

// Reads nothing from the request but its method; no body or parameter reaches the policy.
void handle_wallet_lite_vault_policy(Service& /*service*/, Exchange& exchange) {
  if (allow_only_get(exchange)) write_json(exchange, 200, vault_policy());
}

// Does its own method check instead of calling allow_only_get, because here the refusal must carry
// the dashboard security headers as well.
void handle_wallet_lite_page(Service& service, common::http::Exchange& exchange) {
  common::http::Headers headers;
  // Set before the method is looked at, so that both answers below get them. They depend on the
  // configuration and on whether the request counts as secure, so they are worked out per request.
  set_dashboard_security_headers(headers, service.config(), request_secure(exchange.request()));
  // The comparison is exact, so HEAD lands in this branch along with POST and the rest.
  if (exchange.request().method != "GET") {
    // The type is set separately in each branch, because the refusal is JSON and the page is HTML.
    headers.set("Content-Type", "application/json");
    (void)exchange.respond({.status = 405,
                            .headers = std::move(headers),
                            .body = public_json_body(JsonObject{{"error", "method not allowed"}})});
    // Without this return the code would go on to send a second answer, using headers that have
    // already been moved from.
    return;
  }
  // From here on the request is a GET. The page is composed from the configuration alone, so
  // neither the node nor the companion files can make it fail to load, and the result of sending
  // it is deliberately dropped.
  headers.set("Content-Type", "text/html; charset=utf-8");
  (void)exchange.respond(
      {.status = 200, .headers = std::move(headers), .body = compose_wallet_lite_page(service.config())});
}

}  // namespace tarvel::merchant
