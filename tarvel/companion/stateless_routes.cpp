/*
 * Answers the wallet requests that need nothing from the shared server record: creating a wallet,
 * deriving its address, scanning outputs and quoting a transfer, plus a fixed refusal for a
 * removed path. The working handlers first read the JSON body into a request of their own and stop
 * at a reader failure, then hand it to the wallet or report code. Since no handler touches the
 * record, they share no state through it and can run side by side.
 */
#include "tarvel/companion/stateless_routes.h"

#include "tarvel/companion/json_exchange.h"
#include "tarvel/companion/requests.h"
#include "tarvel/companion/scan_report.h"
#include "tarvel/companion/static_resources.h"
#include "tarvel/companion/transfer_quote.h"
#include "tarvel/protocol/params/env_guard.h"
#include "tarvel/wallet/keys/mnemonic.h"

namespace tarvel::companion {
namespace {

namespace http = common::http;

// Shared by the create and derive answers, so both name the same class for an address; the tests
// compare this text exactly.
constexpr std::string_view kAddressClass = "murok-v3-mlkem";

// The 200 answer of `answer`, or 400 with the error object.
http::Response answered(const common::Result<Answer>& answer) {
  // Any failure of a report counts as the caller's fault and becomes a 400 carrying its message.
  return answer ? client_json(200, *answer) : client_error(400, answer.error().message());
}

}  // namespace

http::Response create_wallet_route(ClientScannerServer&, http::Exchange& exchange) {
  CreateWalletRequest request;
  // No field of the request is used below, but reading it still refuses a wrong method or
  // malformed body before a wallet is generated.
  if (auto read = read_client_json(exchange, request); !read) return reader_failure(read.error());
  auto chain_params = params::active(params::process_env());
  // Failures from here on are answered with 500, because nothing the caller sent has a part in
  // them.
  if (!chain_params) return client_error(500, chain_params.error().message());
  auto config = wallet::generate_ring_wallet_config(&*chain_params);
  if (!config) return client_error(500, config.error().message());
  // The words reach the answer as a view of the wallet's secret, so the only other copy is the wiped body.
  return client_secret_json(200, {{"ok", true},
                                  {"address", config->address},
                                  {"mnemonic", AnswerValue::nested(wallet::secret_text(config->mnemonic))},
                                  {"address_class", kAddressClass},
                                  {"local_companion", true},
                                  {"secret_boundary",
                                   "new 24-word mnemonic generated on local loopback companion; VPS receives no "
                                   "mnemonic/scanner/spend key"},
                                  {"version", kScriptVersion},
                                  {"dynamic_fee_policy", true}});
}

http::Response derive_address_route(ClientScannerServer&, http::Exchange& exchange) {
  DeriveAddressRequest request;
  if (auto read = read_client_json(exchange, request); !read) return reader_failure(read.error());
  // The words come from the request, so a wrong count or checksum is a 400. The answer carries the
  // address but not the words.
  auto config = derive_client_config(request.mnemonic.view());
  if (!config) return client_error(400, config.error().message());
  return client_json(200, {{"address", config->address},
                           {"address_class", kAddressClass},
                           {"server_secret_storage", "none"},
                           {"local_companion", true}});
}

http::Response scan_outputs_route(ClientScannerServer&, http::Exchange& exchange) {
  ClientScanRequest request;
  if (auto read = read_client_json(exchange, request); !read) return reader_failure(read.error());
  return answered(scan_report(request));
}

http::Response quote_transfer_route(ClientScannerServer&, http::Exchange& exchange) {
  ClientTransferRequest request;
  if (auto read = read_client_json(exchange, request); !read) return reader_failure(read.error());
  return answered(transfer_quote(request));
}

// Neither parameter is used: the body is not read and the method not checked, so every request
// that gets here receives the same 410.
http::Response archive_import_removed_route(ClientScannerServer&, http::Exchange&) {
  return client_json(410, {{"ok", false},
                           {"error",
                            "CR5 clean canonical-only companion removed /v19-import-archive-balance; full-clean "
                            "deployment uses only fresh latest-canonical V19 outputs"},
                           {"marker", kPreV19ImportRemovedMarker},
                           {"clean_latest_canonical_only_marker", kCleanLatestCanonicalOnlyMarker},
                           {"legacy_noncanonical_path_removed_marker", kLegacyNoncanonicalPathRemovedMarker},
                           {"v19_single_transfer_path_marker", kV19SingleTransferPathMarker}});
}

}  // namespace tarvel::companion
