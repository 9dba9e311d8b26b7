/*
 * Reads and writes the small part of protobuf that the wallet's messages use. Reading walks the
 * buffer one key at a time and copies each field into a flat list; nested messages stay as bytes
 * until a caller parses them in turn. Writing goes through shared templates, so plain and zeroing
 * buffers get identical encodings.
 */
#include "tarvel/wallet/codec/proto.h"

#include <algorithm>

#include "common/protowire.h"

namespace tarvel::wallet {

namespace wire = common::protowire;

common::Result<ProtoVarint> read_proto_varint(common::ByteSpan data) {
  // The shared reader gives bit 63 from the tenth byte's lowest bit and reports the others apart,
  // which the wallet ignores.
  wire::Cursor cursor(data);
  auto varint = cursor.read_varint();
  if (!varint) return common::fail("bad varint");
  return ProtoVarint{varint->value, varint->length};
}

common::Result<std::vector<ProtoField>> parse_proto_fields(common::ByteSpan data) {
  std::vector<ProtoField> fields;
  std::size_t pos = 0;
  // A varint read successfully uses at least one byte, so `pos` moves on in each round and the
  // loop ends. Empty input gives an empty list, not an error.
  while (pos < data.size()) {
    auto key = read_proto_varint(data.subspan(pos));
    if (!key) return common::fail(key.error());
    pos += key->length;
    ProtoField field;
    // Key 0x0a, for example, splits into field 1 and wire type 2.
    field.num = key->value >> 3;
    field.wire = static_cast<std::uint8_t>(key->value & 7);
    // Refuses the whole message, even if the caller would have ignored this field.
    if (field.wire != 0 && field.wire != 2) return common::fail("unsupported protobuf wire type {}", field.wire);
    // Both accepted wire types continue with a varint: the value itself for type 0, the length of
    // the contents for type 2.
    auto value = read_proto_varint(data.subspan(pos));
    if (!value) return common::fail(value.error());
    pos += value->length;
    if (field.wire == 0) {
      field.u = value->value;
    } else {
      // Compared with what remains, so no length can overflow the position.
      if (value->value > data.size() - pos) return common::fail("short protobuf field");
      const auto contents = data.subspan(pos, static_cast<std::size_t>(value->value));
      field.bytes.assign(contents.begin(), contents.end());
      pos += contents.size();
    }
    fields.push_back(std::move(field));
  }
  return fields;
}

common::Result<std::optional<std::array<std::uint8_t, 32>>> parse_fixed32_value(common::ByteSpan message) {
  auto fields = parse_proto_fields(message);
  if (!fields) return common::fail(fields.error());
  // The first field 1 decides the result; a later one is not looked at. If it came as a varint its
  // bytes are empty, so it fails the size test.
  for (const ProtoField& field : *fields) {
    if (field.num != 1) continue;
    if (field.bytes.size() != 32) return common::fail("bad murok encrypted output note");
    std::array<std::uint8_t, 32> value;
    std::copy(field.bytes.begin(), field.bytes.end(), value.begin());
    return value;
  }
  return std::nullopt;
}

namespace {

// Works for both Bytes and WipedBytes, which only need insert at the end.
template <typename Buffer>
void append_varint_to(Buffer& out, std::uint64_t value) {
  std::uint8_t buffer[wire::kMaxVarintBytes];
  const std::size_t n = wire::encode_varint(value, buffer);
  out.insert(out.end(), buffer, buffer + n);
}

template <typename Buffer>
void append_varint_field_to(Buffer& out, std::uint32_t field, std::uint64_t value) {
  // Widened before the shift so that the top bits of a 32-bit field number aren't lost. Wire type
  // 0 adds nothing: field 6 gives key 48, and field 99 gives 792, which takes two bytes.
  append_varint_to(out, std::uint64_t{field} << 3);
  append_varint_to(out, value);
}

template <typename Buffer>
void append_bytes_field_to(Buffer& out, std::uint32_t field, common::ByteSpan data) {
  // The shift binds tighter than the `|`, so field 1 gives 8 | 2 = 10, the byte 0x0a.
  append_varint_to(out, std::uint64_t{field} << 3 | 2);
  append_varint_to(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace

void append_proto_varint(common::Bytes& out, std::uint64_t value) { append_varint_to(out, value); }
void proto_append_varint_field(common::Bytes& out, std::uint32_t field, std::uint64_t value) {
  append_varint_field_to(out, field, value);
}
void proto_append_bytes_field(common::Bytes& out, std::uint32_t field, common::ByteSpan data) {
  append_bytes_field_to(out, field, data);
}
// These overloads append straight to the zeroing buffer, so a message's contents don't pass
// through a plain Bytes on the way.
void append_proto_varint(common::WipedBytes& out, std::uint64_t value) { append_varint_to(out, value); }
void proto_append_varint_field(common::WipedBytes& out, std::uint32_t field, std::uint64_t value) {
  append_varint_field_to(out, field, value);
}
void proto_append_bytes_field(common::WipedBytes& out, std::uint32_t field, common::ByteSpan data) {
  append_bytes_field_to(out, field, data);
}

common::Bytes proto_bytes_value(common::ByteSpan data) {
  common::Bytes out;
  // Room for the one-byte key, the longest length varint and the data, so the appends don't
  // reallocate. 32 bytes of data encode to 34.
  out.reserve(data.size() + 1 + wire::kMaxVarintBytes);
  proto_append_bytes_field(out, 1, data);
  return out;
}

// 777, which is 0x0309, becomes 09 03 followed by six zero bytes.
std::array<std::uint8_t, 8> uint64_to_le(std::uint64_t value) {
  std::array<std::uint8_t, 8> out;
  common::store_le64(out.data(), value);
  return out;
}

std::optional<std::size_t> index_bytes(common::ByteSpan data, common::ByteSpan pattern) {
  const auto found = std::search(data.begin(), data.end(), pattern.begin(), pattern.end());
  // An empty pattern is found at offset 0. It needs the separate test because in empty data that
  // offset is also the end, which otherwise means not found.
  if (found == data.end() && !pattern.empty()) return std::nullopt;
  return static_cast<std::size_t>(found - data.begin());
}

}  // namespace tarvel::wallet
