#pragma once
// The wallet's own small protobuf reader and writer for the library's messages. The reader is
// lenient where the wallet only needs to find fields: it accepts any field number (0 too), reads
// wire types 0 (varint) and 2 (length-delimited) only, accepts non-minimal varints, and takes only
// the lowest bit of a tenth varint byte. Writers emit minimal varints, key then value.
//
// Pure functions; decoded bytes are copies owned by the caller.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "common/secret.h"

namespace tarvel::wallet {

// One field as read.
struct ProtoField {
  std::uint64_t num = 0;  // the key shifted right by 3
  std::uint8_t wire = 0;  // 0 or 2
  std::uint64_t u = 0;    // the value of a varint field
  common::Bytes bytes;    // a copy of a length-delimited field's contents
};

struct ProtoVarint {
  std::uint64_t value = 0;
  std::size_t length = 0;  // bytes used, 1 to 10
};

// Error: "bad varint" (input ends first, or ten bytes without a last one).
[[nodiscard]] common::Result<ProtoVarint> read_proto_varint(common::ByteSpan data);

// The fields in message order. Errors: "bad varint", "short protobuf field", "unsupported protobuf
// wire type %d".
[[nodiscard]] common::Result<std::vector<ProtoField>> parse_proto_fields(common::ByteSpan data);

// The 32 bytes of the first field 1 of a Fixed32Value message; nullopt when it has no field 1.
// Errors: the reader's, "bad murok encrypted output note" when the first field 1 is not 32 bytes.
[[nodiscard]] common::Result<std::optional<std::array<std::uint8_t, 32>>> parse_fixed32_value(common::ByteSpan message);

void append_proto_varint(common::Bytes& out, std::uint64_t value);
void proto_append_varint_field(common::Bytes& out, std::uint32_t field, std::uint64_t value);
void proto_append_bytes_field(common::Bytes& out, std::uint32_t field, common::ByteSpan data);
// The same into zeroing buffers, for messages that carry secrets.
void append_proto_varint(common::WipedBytes& out, std::uint64_t value);
void proto_append_varint_field(common::WipedBytes& out, std::uint32_t field, std::uint64_t value);
void proto_append_bytes_field(common::WipedBytes& out, std::uint32_t field, common::ByteSpan data);
// {field 1 (bytes) = data}: a Fixed32Value when given 32 bytes.
common::Bytes proto_bytes_value(common::ByteSpan data);
std::array<std::uint8_t, 8> uint64_to_le(std::uint64_t value);
// The offset of the first occurrence of `pattern` in `data`, or nullopt.
std::optional<std::size_t> index_bytes(common::ByteSpan data, common::ByteSpan pattern);

}  // namespace tarvel::wallet
