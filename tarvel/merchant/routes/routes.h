#pragma once
// The merchant service's HTTP handler: the request chain (request_chain.h) around the path
// multiplexer that holds every route of the web API, the dashboard, the public pages and the
// probes. Each handler checks the method and its caller itself.
//
// Threading: built once before serving; the routes then run on any number of request tasks.

#include "common/http_mux.h"
#include "common/http_server.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// The multiplexer alone, with every route registered. REQUIRES: `service` outlives it.
common::http::Mux service_routes(Service& service);

// What the listener serves: the request chain around service_routes. Also makes the wallet-lite
// gauges (probes.h) the service's metrics recorder. REQUIRES: `service` outlives the handler;
// called once, while the service is built, before serving.
common::http::Handler service_handler(Service& service);

// The catch-all: "/" itself 303 to "/wallet"; every path no other route owns 404
// {"error":"not found"}.
void handle_public_root(Service& service, common::http::Exchange& exchange);
// Below "/tarveladmin/": the folder itself 303 to "/tarveladmin"; any other path without a route of
// its own 404 {"error":"not found"}.
void handle_tarveladmin_subpath(Service& service, common::http::Exchange& exchange);
// "/dashboard" and everything below it, any method: 303 to "/wallet".
void handle_legacy_dashboard(Service& service, common::http::Exchange& exchange);

}  // namespace tarvel::merchant
