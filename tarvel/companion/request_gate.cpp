/*
 * Decides which requests reach the router and which CORS headers their answers carry.
 * gated_handler works out origin_admitted first, since that result both gates the request and
 * picks the headers, then looks at the method, the Host and the Origin in turn.
 * check_dashboard_origin has to pass on the setting beforehand, because origin_admitted compares
 * it as plain text.
 */
#include "tarvel/companion/request_gate.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/loopback.h"
#include "common/strconv.h"
#include "tarvel/companion/json_exchange.h"

namespace tarvel::companion {
namespace {

namespace http = common::http;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "" or ":" and 1 to 5 decimal digits.
bool is_port_suffix(std::string_view rest) {
  // Empty has to be settled first, since front() and substr(1) need at least one character.
  // ":5173" leaves "5173" and passes; ":" leaves nothing and fails.
  if (rest.empty()) return true;
  const std::string_view digits = rest.substr(1);
  return rest.front() == ':' && !digits.empty() && digits.size() <= 5 && std::ranges::all_of(digits, is_digit);
}

}  // namespace

bool origin_admitted(std::string_view origin, std::string_view dashboard_origin) {
  // Without the emptiness test an empty Origin header would equal an unset dashboard origin and be
  // admitted.
  if (!dashboard_origin.empty() && origin == dashboard_origin) return true;
  for (const std::string_view loopback : {"http://127.0.0.1", "http://localhost"}) {
    if (origin.starts_with(loopback)) return is_port_suffix(origin.substr(loopback.size()));
  }
  return false;
}

bool host_admitted(std::string_view host) { return common::net::host_header_is_loopback(host); }

common::Status check_dashboard_origin(std::string_view dashboard_origin) {
  if (dashboard_origin.empty()) return {};
  constexpr std::string_view kScheme = "https://";
  const auto refuse = [&] {
    return common::fail("dashboard origin must be an https origin such as https://dashboard.example, got {}",
                        common::quote(dashboard_origin));
  };
  if (!dashboard_origin.starts_with(kScheme)) return refuse();
  const std::string_view authority = dashboard_origin.substr(kScheme.size());
  // With no colon, find gives npos and the host is the whole authority; "a-b.example:8443" splits
  // into "a-b.example" and ":8443".
  const std::string_view host = authority.substr(0, authority.find(':'));
  const auto host_char = [](char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '.' || c == '-'; };
  if (host.empty() || !std::ranges::all_of(host, host_char)) return refuse();
  if (!is_port_suffix(authority.substr(host.size()))) return refuse();
  return {};
}

http::Handler gated_handler(Router router, std::string dashboard_origin) {
  return [router = std::move(router), dashboard_origin = std::move(dashboard_origin)](http::Exchange& exchange) {
    const http::Request& request = exchange.request();
    const std::optional<std::string_view> origin = request.headers.get("Origin");
    const bool admitted = origin && origin_admitted(*origin, dashboard_origin);
    http::Response response;
    if (request.method == "OPTIONS") {
      response.status = 204;
    } else if (!host_admitted(request.headers.get("Host").value_or(""))) {
      // A missing Host header was read as "", which host_admitted refuses.
      response = client_error(403, "host not allowed");
    } else if (origin && !admitted) {
      response = client_error(403, "origin not allowed");
    } else {
      response = router(exchange);
    }
    // Set after the router has run, so refusals and OPTIONS answers carry the headers too.
    if (admitted) {
      response.headers.set("Access-Control-Allow-Origin", *origin);
      response.headers.set("Vary", "Origin");
    }
    response.headers.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    response.headers.set("Access-Control-Allow-Headers", "Content-Type");
    response.headers.set("Access-Control-Allow-Private-Network", "true");
    (void)exchange.respond(std::move(response));  // a client that went away needs no answer
  };
}

}  // namespace tarvel::companion
