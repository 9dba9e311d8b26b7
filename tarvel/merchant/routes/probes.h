#pragma once
// The probes for outside monitors and the wallet-lite gauges of "/metrics".
//
// GET /livez answers 200 {"marker", "ok": true, "service": "tarvel-dashboard", "time"} without
// touching the node or the store. GET /readyz always answers 200: {"block_count", "marker", "ok":
// true, "rpc": true, "target_spacing_seconds": 480} when the node tells its tip height, else
// {"error": <the call's error>, "marker", "ok": false, "rpc": false}. Other methods, HEAD
// included, get 405 {"error":"method not allowed"}.
//
// Any number of request tasks may run these at once; the node call is bounded by the RPC client's
// time budget alone, so a request under way when the server stops still gets its whole answer.

#include <stop_token>

#include "common/http_server.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

void handle_livez(Service& service, common::http::Exchange& exchange);
void handle_readyz(Service& service, common::http::Exchange& exchange);

// Writes the wallet-lite gauges into the store's metrics, in this order: the eight constant ones
// (seven switches at 1, then tarvel_target_spacing_seconds 480), tarvel_seed_registry_entries
// (the registry's current length), tarvel_sentinel_metrics_ready 1; then, when the node tells its
// tip height, tarvel_block_height and tarvel_rpc_ready 1, else tarvel_rpc_ready 0 alone (the last
// height seen stays); then, once a background pass has run, tarvel_runtime_last_pass_age_seconds.
// The metrics page's recorder (Service::set_metrics_recorder).
void record_wallet_lite_metrics(const Service& service, std::stop_token stop);

}  // namespace tarvel::merchant
