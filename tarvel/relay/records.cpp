/*
 * Turns relay records into bytes and back: a 5-byte head of type and little-endian length, then
 * the payload. The open record goes through the general encoder, so one reader parses both.
 */
#include "tarvel/relay/records.h"

namespace tarvel::relay {

common::Result<Record> read_prefixed(common::net::Conn& reader) {
  std::uint8_t head[5];
  if (auto read = reader.read_full(head); !read) return std::unexpected(read.error());
  const std::uint32_t length = common::load_le32(head + 1);
  // Tested before the payload buffer is sized from it, so a head claiming 1,000,001 bytes costs no
  // allocation.
  if (length > kMaxRecordPayload) return common::fail("relay: bad preamble");
  Record record{head[0], common::Bytes(length)};
  if (auto read = reader.read_full(record.payload); !read) return std::unexpected(read.error());
  return record;
}

common::Bytes encode_record(std::uint8_t type, common::ByteSpan payload) {
  common::ByteWriter out(5 + payload.size());
  out.u8(type).u32le(static_cast<std::uint32_t>(payload.size())).bytes(payload);
  return out.take();
}

common::Bytes encode_open_record(const NodeId& target) {
  common::ByteWriter payload(kOpenRecordPayloadBytes);
  payload.u8(kAddressKindNodeId).bytes(target);
  return encode_record(kRecordOpen, payload.view());
}

}  // namespace tarvel::relay
