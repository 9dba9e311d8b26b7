#pragma once
// The service's two diagnostic answers. "/healthz" (GET only, no credentials; the request gate
// still applies) tells whether the node answers, with its tip height, the store's row counts, the
// last background pass, the transfer-size policy and the build's fixed capability markers; a node
// that does not answer gives 200 {"ok": false, "rpc": false, "error": <its text>}, and counts that
// cannot be taken give "counts": null. "/api/v1/runtime" (any method, behind require_merchant)
// gives a merchant or an API key the node's reachability ("rpc_ok"; "block_count" 0 when it fails),
// the last background pass and the markers that concern transfers and payments.
//
// Both read the runtime state through Service::snapshot_runtime, so the service mutex is never held
// across the node call. That call is bounded by the RPC client's time budget alone, so a request
// under way when the server stops still gets its whole answer. Any number of request tasks may run
// them at once.

#include <cstdint>

#include "common/http_server.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

inline constexpr std::uint64_t kTargetSpacingSeconds = 480;

void handle_health(Service& service, common::http::Exchange& exchange);
void handle_runtime(Service& service, common::http::Exchange& exchange);

}  // namespace tarvel::merchant
