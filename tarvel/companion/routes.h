#pragma once
// The companion's route table: every path it answers, the methods each accepts and its handler.
// A path matches exactly (no sub-path, no trailing slash; the query string takes no part); any
// other path is answered 404 with a short plain text. Methods compare as text: "post" is not POST.
//
// The vault and wallet routes answer a method they do not accept with 405 before their handler
// runs. The stateless wallet routes accept any method here and learn of a wrong one through the
// request readers (json_exchange.h), which answer 400 "POST required".
//
// A handler runs on its request's task, concurrently with the others; the record is shared.

#include <span>
#include <string_view>

#include "common/http_server.h"
#include "tarvel/companion/server.h"

namespace tarvel::companion {

enum class Accepts { any, get, post };

using RouteHandler = common::http::Response (*)(ClientScannerServer& server, common::http::Exchange& exchange);

struct Route {
  std::string_view path;
  Accepts accepts;
  // The error answered with 405 to any other method.
  std::string_view refusal;
  RouteHandler handler;
};

// The 21 routes.
std::span<const Route> route_table();

// The answer of the route that `exchange` names. OPTIONS never reaches it (request_gate.h).
common::http::Response route(ClientScannerServer& server, common::http::Exchange& exchange);

}  // namespace tarvel::companion
