#pragma once
// The companion's stateless wallet routes: every request carries the words it needs, and nothing
// is kept, logged or written. Each reads its body with read_client_json and answers a body fault
// with 400 and the error object (415 for a body not sent as JSON).

#include "common/http_server.h"
#include "tarvel/companion/server.h"

namespace tarvel::companion {

// "/create-wallet": {"network"} → 200 with a new wallet's "address", its 24 words under
// "mnemonic" and the fixed members; a fault of the random source or of key generation → 500.
common::http::Response create_wallet_route(ClientScannerServer& server, common::http::Exchange& exchange);

// "/derive-address": {"network", "mnemonic"} → 200 {"address", "address_class" "murok-v3-mlkem",
// "server_secret_storage" "none", "local_companion" true}; a mnemonic fault → 400.
common::http::Response derive_address_route(ClientScannerServer& server, common::http::Exchange& exchange);

// "/scan-outputs": a scan request → 200 with the scan report (scan_report.h); a mnemonic or address
// fault → 400.
common::http::Response scan_outputs_route(ClientScannerServer& server, common::http::Exchange& exchange);

// "/quote-transfer": a transfer request → 200 with the transfer quote (transfer_quote.h); a
// mnemonic or address fault, or an amount too large to add a fee to → 400.
common::http::Response quote_transfer_route(ClientScannerServer& server, common::http::Exchange& exchange);

// "/v19-import-archive-balance", any method, body unread: 410 and the removal notice.
common::http::Response archive_import_removed_route(ClientScannerServer& server, common::http::Exchange& exchange);

}  // namespace tarvel::companion
