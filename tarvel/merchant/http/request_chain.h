#pragma once
// The layers every request of the merchant service's listener passes before its route's handler,
// outermost first:
//   1. the rate limiter: one token of the bucket of (client address, path, method) per request,
//      OPTIONS and requests the later layers refuse included; an empty bucket or a store failure
//      answers 429 {"error":"rate_limited","retry_after_sec":60};
//   2. the access gate (gates.h): OPTIONS answered as a CORS preflight (204) without any test, the
//      Host and Origin lists applied to the rest, and a write carried by a session cookie held to
//      the service's own origin (403 {"error":"origin or host not allowed"}); an Origin that passed
//      is echoed on the answer with "Vary: Origin";
//   3. the body limit: a handler reads at most 1 MiB of any body (64 MiB + 1 on the client-transfer
//      submit path, whose handler answers its own oversize). A body declared longer is answered
//      413 {"error":"request body too large"} before any handler runs; one found longer while it is
//      read (a chunked body) is answered so by the read itself, before the handler acts on it;
//   4. the routes' multiplexer (routes.h), whose catch-all answers what no route owns.
// Nothing here logs or records a request beyond the limiter's bucket.
//
// Threading: the handler is built once and then serves any number of request tasks at once.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/http_mux.h"
#include "common/http_server.h"
#include "tarvel/merchant/service/service.h"
#include "tarvel/node/rpc/wire.h"

namespace tarvel::merchant {

inline constexpr std::size_t kMaxRequestBody = 1 << 20;
inline constexpr std::string_view kClientTransferSubmitPath = "/api/v1/client-transfer/submit";
// The largest client-transfer submit body is the largest the node's RPC takes; the listener lets one
// byte more through (kClientTransferSubmitBodyLimit), so an oversize is told apart.
inline constexpr std::size_t kClientTransferSubmitMaxBody = rpc::kMaxRequestBodyBytes;
inline constexpr std::size_t kClientTransferSubmitBodyLimit = kClientTransferSubmitMaxBody + 1;
inline constexpr std::string_view kBodyTooLargeAnswer = "request body too large";

// Requests a client may make to one (path, method) in a 60 s window, by the first matching rule:
// the sign-in, sign-up and owner-bootstrap pages of both dashboards, and any path containing
// "email/verify" or "password-reset", 10; POST /api/v1/transfers 20; POST on a path beginning
// /api/v1/payment-intents 60; everything else 120.
std::int64_t rate_limit_for(std::string_view method, std::string_view path);

// The bucket of a request: "<client address>:<decoded path>:<method>", the client address as
// request_ip (client_address.h) names it.
std::string rate_limit_key(const Service& service, const common::http::Request& request);

// The largest body a request to `path` may send.
std::size_t body_limit_for(std::string_view path);

// The chain above around `routes`. REQUIRES: `service` outlives the handler.
common::http::Handler request_chain(Service& service, common::http::Mux routes);

}  // namespace tarvel::merchant
