#pragma once
// The merchant service's HTTP handler: the path multiplexer with the routes of the web API, and a
// catch-all that answers every path no route owns 404 {"error":"not found"}.
//
// Threading: built once before serving; the routes then run on any number of request tasks.

#include "common/http_mux.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

// REQUIRES: `service` outlives the multiplexer.
common::http::Mux service_routes(Service& service);

}  // namespace tarvel::merchant
