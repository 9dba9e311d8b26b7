#include "tarvel/merchant/http/request_json.h"

#include <limits>
#include <string>

#include "tarvel/merchant/http/respond.h"

namespace tarvel::merchant {

bool decode_json_body(common::http::Exchange& exchange,
                      const std::function<common::Status(common::json_view::Value)>& decode, EmptyBody empty) {
  auto body = exchange.read_body(std::numeric_limits<std::size_t>::max());
  if (!body) {
    if (!body.error().is(common::http::kBodyTooLargeError)) write_err(exchange, 400, "bad json");
    return false;
  }
  bool decoded = false;
  if (auto value = common::json_view::read_first(*body)) {
    decoded = static_cast<bool>(decode(*value));
  } else if (value.error().is(common::json_view::kEmptyStreamError) && empty == EmptyBody::accepted) {
    decoded = static_cast<bool>(decode(common::json_view::Value{}));
  }
  common::secure_zero(body->data(), body->size());
  if (!decoded) write_err(exchange, 400, "bad json");
  return decoded;
}

common::Status read_json(common::json_view::Value value, SecretJsonText& out) {
  if (value.kind == common::json_view::Kind::null) return {};
  if (value.kind != common::json_view::Kind::string) return common::fail(common::json_view::mismatch(value, "string"));
  std::string scratch;
  const std::string_view text = common::json_view::string_view_of(value, scratch);
  out.bytes = common::SecretBytes(common::as_bytes(text));
  common::secure_zero(scratch.data(), scratch.size());
  return {};
}

}  // namespace tarvel::merchant
