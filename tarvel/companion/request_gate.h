#pragma once
// What stands in front of every route of the companion: the CORS layer, which lets the browser show
// a page an answer only when the page's origin is admitted, and the gates that keep other pages
// from acting through the companion at all. A browser withholds answers from a page it does not
// admit but still delivers the page's simple requests, and a page behind a DNS name rebound to
// 127.0.0.1 is same-origin to itself; so a request that names a foreign Origin, or a Host that is
// not this machine, is refused before any route sees it.
//
// Admitted origins, compared exactly as received: "http://127.0.0.1" and "http://localhost", each
// alone or with ":" and a port of 1 to 5 decimal digits, and the public dashboard origin when one
// is set. Nothing else: no other scheme, host, suffix or form of the loopback address, not "null".
//
// Thread-safe: nothing here keeps state beyond the dashboard origin given at construction.

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http_server.h"

namespace tarvel::companion {

// Whether a page of `origin` may read the companion's answers. `dashboard_origin` is the public
// dashboard's origin, or "" for none.
bool origin_admitted(std::string_view origin, std::string_view dashboard_origin);

// Whether a Host header names this machine: a loopback address or "localhost", with or without a
// port.
bool host_admitted(std::string_view host);

// Checks the public dashboard origin setting: "" (none), or "https://" and a lower-case host name of
// letters, digits, dots and dashes, optionally with ":" and a port of 1 to 5 digits, as browsers
// write the Origin header. Error: "dashboard origin must be an https origin such as
// https://dashboard.example, got <quoted>".
common::Status check_dashboard_origin(std::string_view dashboard_origin);

using Router = std::function<common::http::Response(common::http::Exchange&)>;

// Every request, in this order: the CORS headers are set on its answer (the allow-origin header,
// echoing the origin, and "Vary: Origin" only for an admitted origin; the allowed methods, headers
// and private-network access always; each set, never appended); OPTIONS is answered 204 with no
// body on any path; a Host that is not this machine is answered 403 {"error":"host not allowed"};
// an Origin header that is not admitted, 403 {"error":"origin not allowed"}; the router answers
// the rest. REQUIRES: `dashboard_origin` passed check_dashboard_origin.
common::http::Handler gated_handler(Router router, std::string dashboard_origin);

}  // namespace tarvel::companion
