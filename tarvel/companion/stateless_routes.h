#pragma once
// The companion's stateless wallet routes: every request carries the words it needs, and nothing
// is kept, logged or written.

#include "common/http_server.h"
#include "tarvel/companion/server.h"

namespace tarvel::companion {

// "/derive-address": {"network", "mnemonic"} → 200 {"address", "address_class" "murok-v3-mlkem",
// "server_secret_storage" "none", "local_companion" true}; a body or mnemonic fault → 400 with the
// error object (415 for a body not sent as JSON).
common::http::Response derive_address_route(ClientScannerServer& server, common::http::Exchange& exchange);

// "/v19-import-archive-balance", any method, body unread: 410 and the removal notice.
common::http::Response archive_import_removed_route(ClientScannerServer& server, common::http::Exchange& exchange);

}  // namespace tarvel::companion
