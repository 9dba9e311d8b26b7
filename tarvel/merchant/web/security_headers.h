#pragma once
// The fixed security headers of every dashboard page (the login page, the console, the sign-up
// page) and of the wallet-lite page: no framing, no sniffing, no referrer, no camera, microphone,
// location or payment, a window of its own, and a content policy that lets the page reach only its
// own origin and the loopback wallet companion.
//
// The policy asks the browser to upgrade insecure requests only when the page itself came over
// TLS (request_secure): a page served over plain HTTP under a name other than a loopback address
// or "localhost" would otherwise have every fetch of its own API upgraded to HTTPS, where nothing
// listens, and fail.

#include <string>

#include "common/http_server.h"
#include "tarvel/merchant/service/config.h"

namespace tarvel::merchant {

// The Content-Security-Policy value for a page answered over TLS (`secure`) or not.
std::string dashboard_content_security_policy(const Config& config, bool secure);

// Sets the seven headers, replacing earlier values of those names; `secure` is request_secure of
// the request being answered.
void set_dashboard_security_headers(common::http::Headers& headers, const Config& config, bool secure);

}  // namespace tarvel::merchant
