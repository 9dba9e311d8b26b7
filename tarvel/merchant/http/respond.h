#pragma once
// The merchant web API's JSON answers: "Content-Type: application/json", the status, then the value
// indented by two spaces with a final line feed (maps with sorted keys; <, > and & escaped).
// Failures to send are ignored: the client has gone.

#include <string>
#include <string_view>

#include "common/http_server.h"
#include "common/json_writer.h"
#include "tarvel/merchant/records_json.h"
#include "tarvel/merchant/service/public_json.h"

namespace tarvel::merchant {

// The body of every JSON answer of the web API, and so the one place where a value is made fit to
// publish: the public rewrite (public_json.h) applies here, for every answer at once. A value JSON
// cannot hold gives an empty body.
template <typename T>
std::string public_json_body(const T& value) {
  common::JsonWriter writer(common::JsonStyle::indented);
  writer.value(public_for_json(value));
  auto text = writer.finish();
  return text ? std::move(*text) + "\n" : std::string();
}

// Sends `body` as the JSON answer with `status`; a secret body is wiped by the server once sent.
enum class BodySecrecy : bool { plain, secret };
void respond_json_body(common::http::Exchange& exchange, unsigned status, std::string body,
                       BodySecrecy secrecy = BodySecrecy::plain);

template <typename T>
void write_json(common::http::Exchange& exchange, unsigned status, const T& value) {
  respond_json_body(exchange, status, public_json_body(value));
}

// write_json of an answer that carries a secret (a new API key, session or e-mail token, a
// second-factor secret): its secret members are views of the caller's common::SecretString, the
// body is written without leaving a copy in freed memory, and the server wipes it once sent.
template <typename T>
void write_secret_json(common::http::Exchange& exchange, unsigned status, const T& value) {
  common::JsonWriter writer(common::JsonStyle::indented);
  writer.wipe_outgrown_buffers().value(public_for_json(value));
  writer.reserve(1);  // the final line feed, appended without moving the text
  auto text = writer.finish();
  if (text) text->push_back('\n');
  respond_json_body(exchange, status, text ? std::move(*text) : std::string(), BodySecrecy::secret);
}

// {"error": message}.
void write_err(common::http::Exchange& exchange, unsigned status, std::string_view message);

// 200 {"ok": true}.
void write_ok(common::http::Exchange& exchange);
// 405 {"error": "method not allowed"}.
void write_method_not_allowed(common::http::Exchange& exchange);
// True for a GET; any other method (HEAD included) is answered as above and gives false.
bool allow_only_get(common::http::Exchange& exchange);

}  // namespace tarvel::merchant
