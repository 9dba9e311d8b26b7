/*
 * Writes a status value and an optional text as protobuf fields, and folds failure codes into
 * those status values.
 */
#include "murokcore/codec/status_message.h"

#include "common/protowire.h"

namespace murok::codec {

common::Bytes encode_status_message_pb(std::uint32_t status, std::string_view text) {
  // Twelve bytes cover the framing: two one-byte tags, up to 5 bytes for a 32-bit status and 5 for
  // the text length.
  common::ByteWriter out(text.size() + 12);
  common::protowire::wire_push_varint_field(out, 1, status);
  if (!text.empty()) common::protowire::wire_push_bytes_field(out, 2, common::as_bytes(text));
  return out.take();
}

std::uint32_t status_for_low_level_error(MurokErrorCode code) {
  switch (code) {
    case MUROK_OK: return MUROK_STATUS_OK;
    case MUROK_MP_ERR_INVALID_PROOF: return MUROK_STATUS_INVALID_PROOF;
    case MUROK_MP_ERR_BACKEND_UNAVAILABLE: return MUROK_STATUS_BACKEND_UNAVAILABLE;
    case MUROK_MP_ERR_DOMAIN: return MUROK_STATUS_DOMAIN;
    case MUROK_MP_ERR_SECURITY_POLICY: return MUROK_STATUS_SECURITY_POLICY;
    default: return MUROK_STATUS_INVALID_ARGUMENT;
  }
}

}  // namespace murok::codec
