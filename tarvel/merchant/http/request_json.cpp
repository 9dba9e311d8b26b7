/*
 * Reads a whole body, has the caller's function decode its first JSON value, and answers every
 * failure but an oversize with the same 400.
 */
#include "tarvel/merchant/http/request_json.h"

#include <limits>
#include <string>

#include "tarvel/merchant/http/respond.h"

namespace tarvel::merchant {

bool decode_json_body(common::http::Exchange& exchange,
                      const std::function<common::Status(common::json_view::Value)>& decode, EmptyBody empty) {
  auto body = exchange.read_body(std::numeric_limits<std::size_t>::max());
  if (!body) {
    // The wrapper has already sent the 413, and a second answer must not follow it.
    if (!body.error().is(common::http::kBodyTooLargeError)) write_err(exchange, 400, "bad json");
    return false;
  }
  bool decoded = false;
  if (auto value = common::json_view::read_first(*body)) {
    decoded = static_cast<bool>(decode(*value));
  } else if (value.error().is(common::json_view::kEmptyStreamError) && empty == EmptyBody::accepted) {
    decoded = static_cast<bool>(decode(common::json_view::Value{}));
  }
  // Reached whether decoding worked or not, and before any answer is sent.
  common::secure_zero(body->data(), body->size());
  if (!decoded) write_err(exchange, 400, "bad json");
  return decoded;
}

}  // namespace tarvel::merchant
