#pragma once
// The public routes of the Vorn chain view (chainview/): its page, the chain summary, one block, the
// node list and the miners' heartbeats, the seed registry, and the miner download hub.
//
// Routes (public):
//   GET  /vorn, /cube                          the page (web/vorn_page.h)
//   GET  /api/v1/vorn-chain/summary            optional "window"; 200 VornChainResponse, 502 with the
//                                              node's error
//   GET  /api/v1/vorn-chain/block              "height" (preferred) or "hash"; 200 VornBlockSummary,
//                                              400, 502
//   GET  /api/v1/vorn-chain/nodes              200, the registry with the live heartbeat nodes
//   POST /api/v1/vorn-chain/miner-heartbeat    200 once stored; 400 "bad heartbeat json", 401
//                                              "invalid signed vorn miner heartbeat: <reason>"; a
//                                              refused heartbeat stores nothing
//   GET  /api/v1/seed-registry                 200 with the registry
//   GET  /api/v1/vorn-chain/miner-downloads    200, the hub manifest
//   GET  /api/v1/vorn-chain/miner-download     200, the Windows package manifest
//   GET  13 package paths below kMinerDownloadPrefix (routes.cpp)
//                                              200 (or 206, 304, 416) with the platform's package, or
//                                              404
// Any other method, HEAD included, gets 405 {"error": "method not allowed"}. The file name in a
// package path only selects the route: every path of a platform serves that platform's package
// under the platform's offered name.
//
// Threading: every handler may run on any number of request tasks at once.

#include <cstddef>
#include <string_view>

#include "common/http_server.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// The header that carries the shared heartbeat token (the query value "token" stands in for it).
inline constexpr std::string_view kHeartbeatTokenHeader = "X-Tarvel-Vorn-Node-Token";
// The largest heartbeat body read.
inline constexpr std::size_t kMaxHeartbeatBytes = 32768;

void handle_vorn_chain_page(Service& service, common::http::Exchange& exchange);
void handle_vorn_chain_summary(Service& service, common::http::Exchange& exchange);
void handle_vorn_chain_block(Service& service, common::http::Exchange& exchange);
void handle_vorn_chain_nodes(Service& service, common::http::Exchange& exchange);
void handle_vorn_surface_miner_heartbeat(Service& service, common::http::Exchange& exchange);
void handle_seed_registry(Service& service, common::http::Exchange& exchange);
void handle_vorn_surface_miner_downloads_manifest(Service& service, common::http::Exchange& exchange);
void handle_vorn_surface_miner_download_manifest(Service& service, common::http::Exchange& exchange);
void handle_vorn_surface_miner_download(Service& service, common::http::Exchange& exchange);

}  // namespace tarvel::merchant
