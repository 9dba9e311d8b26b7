#include "tarvel/companion/stateless_routes.h"

#include "tarvel/companion/json_exchange.h"
#include "tarvel/companion/requests.h"

namespace tarvel::companion {

namespace http = common::http;

http::Response derive_address_route(ClientScannerServer&, http::Exchange& exchange) {
  DeriveAddressRequest request;
  if (auto read = read_client_json(exchange, request); !read) return reader_failure(read.error());
  auto config = derive_client_config(request.mnemonic.view());
  if (!config) return client_error(400, config.error().message());
  return client_json(200, {{"address", config->address},
                           {"address_class", "murok-v3-mlkem"},
                           {"server_secret_storage", "none"},
                           {"local_companion", true}});
}

http::Response archive_import_removed_route(ClientScannerServer&, http::Exchange&) {
  return client_json(410, {{"ok", false},
                           {"error",
                            "CR5 clean canonical-only companion removed /v19-import-archive-balance; full-clean "
                            "deployment uses only fresh latest-canonical V19 outputs"},
                           {"marker", "TARVEL_PRE_V19_IMPORT_REMOVED_CR5=1"},
                           {"clean_latest_canonical_only_marker", "TARVEL_CLEAN_LATEST_CANONICAL_ONLY_CR5=1"},
                           {"legacy_noncanonical_path_removed_marker", "TARVEL_LEGACY_NONCANONICAL_PATH_REMOVED_CR5=1"},
                           {"v19_single_transfer_path_marker", "TARVEL_V19_SINGLE_TRANSFER_PATH_CR5=1"}});
}

}  // namespace tarvel::companion
