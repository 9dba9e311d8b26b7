/*
 * The shared answers are built as small maps and pass through write_json to respond_json_body, the
 * single place here that sends.
 */
#include "tarvel/merchant/http/respond.h"

#include <map>

namespace tarvel::merchant {

void respond_json_body(common::http::Exchange& exchange, unsigned status, std::string body, BodySecrecy secrecy) {
  // The secrecy choice becomes the response's wipe_body flag, so the server does the wiping after
  // this call has given the body away.
  common::http::Response response{
      .status = status, .body = std::move(body), .wipe_body = secrecy == BodySecrecy::secret};
  response.headers.set("Content-Type", "application/json");
  (void)exchange.respond(std::move(response));
}

void write_err(common::http::Exchange& exchange, unsigned status, std::string_view message) {
  write_json(exchange, status, std::map<std::string_view, std::string_view>{{"error", message}});
}

void write_ok(common::http::Exchange& exchange) {
  write_json(exchange, 200, std::map<std::string_view, bool>{{"ok", true}});
}

void write_method_not_allowed(common::http::Exchange& exchange) { write_err(exchange, 405, "method not allowed"); }

// On false the answer is already sent, so the handler must simply return.
bool allow_only_get(common::http::Exchange& exchange) {
  if (exchange.request().method == "GET") return true;
  write_method_not_allowed(exchange);
  return false;
}

}  // namespace tarvel::merchant
