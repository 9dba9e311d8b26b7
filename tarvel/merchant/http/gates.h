#pragma once
// The request gate of the merchant web API: before any handler runs, a request's Host and Origin
// headers must be on the allowed lists, unless its path is a public one that needs no such test.
//
// Lists are comma-separated texts: a merchant policy's when given and not blank, else the service
// configuration's; a blank list allows everything. Paths are compared decoded, methods as sent,
// both exactly and with case.
//
// Sign-in pages skip the lists, but a browser's sign-in POST is still a cross-site request that a
// foreign page could forge (login CSRF): on those paths an Origin, when present, must be the
// request's own origin or on the configuration's list.
//
// A blank Origin list admits every origin, so the lists alone leave a signed-in owner open to
// request forgery: any page, another port of the same host or a sibling subdomain included (the
// same site, so SameSite cookies do not stop it), could make the owner's browser send writes with
// the session cookie. So a write (any method but GET, HEAD and OPTIONS) to a path that is not
// public, carrying the cookie of a live session, must also come from the service's own origin
// (the request's scheme as request_secure tells it, then its Host header) or one on the list the
// gate chose; without an Origin (a client outside a browser), Sec-Fetch-Site, when sent, must be
// "same-origin" and a body must be typed application/json. Requests without the cookie (API keys,
// bearer tokens) are not held to it.
//
// Pure functions of the request and the settings, except that gate_request reads the caller's
// session and its merchant's policy; any number of request tasks may call them at once.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/http_mux.h"
#include "common/http_server.h"
#include "tarvel/merchant/records.h"
#include "tarvel/merchant/service/service.h"

namespace tarvel::merchant {

inline constexpr std::string_view kGateRefusal = "origin or host not allowed";

// Whether the Host header (trimmed, lower-cased, its port dropped; a bracketed IPv6 address taken
// from inside its brackets) equals an entry of the list (each trimmed and lower-cased; an entry in
// brackets is read without them; an entry with a port never matches).
bool host_allowed_for_merchant(const Service& service, std::string_view host, const MerchantPolicy* policy);

// Whether the Origin header, trimmed, is empty or equals an entry of the list whole (scheme, host
// and port), without regard to case.
bool origin_allowed_for_merchant(const Service& service, std::string_view origin, const MerchantPolicy* policy);

// The public pages and endpoints, which need no session.
bool public_pre_auth_path(std::string_view path);
// The public requests that skip the host and origin lists: reads (GET, HEAD) of the public pages
// and the three sign-in POSTs.
bool public_pre_auth_get_bypass(std::string_view path, std::string_view method);
// The sign-in pages, with or without a final "/", for GET, HEAD and POST: they skip every test of
// the lists.
bool public_pre_auth_hard_bypass(std::string_view path, std::string_view method);

enum class GateVerdict : std::uint8_t {
  preflight,  // OPTIONS: answered as a CORS preflight, before any test
  pass,
  refuse,  // answer 403 {"error": kGateRefusal}
};

// Applies the gate in order: OPTIONS is a preflight; the sign-in pages and the public bypasses go
// on untested but for the origin of a POST; other public paths meet the configuration's lists;
// every other path meets the lists of the policy of its session's merchant, or the
// configuration's without a session (API-key requests carry none), and then, for a write with a
// live session's cookie, the request-forgery test above. Paths are compared decoded
// (common::http::decoded_path): a path whose escapes are malformed matches no public path and meets
// every test.
GateVerdict gate_request(const Service& service, const common::http::Request& request);

}  // namespace tarvel::merchant
