/*
 * Decodes and encodes protobuf fields over a byte buffer. The Cursor readers share one position,
 * pos_, which moves past each varint or value they accept. A field is read as a tag varint, then
 * the value that the tag's low three bits select; next_field chains the two steps. The writers
 * build up from a varint to a key to a whole field, appended to the caller's ByteWriter.
 */
#include "common/protowire.h"

namespace common::protowire {
namespace {

constexpr std::size_t kMaxVarintBytes = 10;

}  // namespace

std::expected<Varint, WireError> Cursor::read_varint() {
  Varint v;
  for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
    // Checked before the byte is loaded. pos_ moves only once the last byte is found, so a failed
    // varint leaves it at the varint's start.
    if (pos_ + i == data_.size()) return std::unexpected(WireError::kTruncatedVarint);
    const std::uint8_t byte = data_[pos_ + i];
    const std::uint64_t group = byte & 0x7F;
    if (i == kMaxVarintBytes - 1) {
      if (byte & 0x80) return std::unexpected(WireError::kUnterminatedVarint);
      // At i = 9 the shift is 63, so only bit 0 of the group fits in 64 bits; the other six go to
      // the excess.
      v.value |= (group & 1) << 63;
      v.tenth_byte_excess = std::uint8_t(group >> 1);
    } else {
      v.value |= group << (7 * i);
    }
    if (!(byte & 0x80)) {
      v.length = std::uint8_t(i + 1);
      pos_ += v.length;
      return v;
    }
  }
  return std::unexpected(WireError::kUnterminatedVarint);  // not reached: the tenth byte decides
}

std::expected<ByteSpan, WireError> Cursor::read_length_delimited() {
  Varint length;
  return read_length_delimited(length);
}

std::expected<ByteSpan, WireError> Cursor::read_length_delimited(Varint& length) {
  auto read = read_varint();
  if (!read) return std::unexpected(read.error());
  // Compared as 64 bits and without adding to pos_, so a length near 2^64 can neither wrap nor be
  // narrowed first.
  if (read->value > remaining()) return std::unexpected(WireError::kTruncatedValue);
  length = *read;
  const ByteSpan value = data_.subspan(pos_, std::size_t(read->value));
  pos_ += value.size();
  return value;
}

std::expected<void, WireError> Cursor::skip_field(std::uint8_t wire_type) {
  std::size_t fixed = 0;
  switch (wire_type) {
    case std::uint8_t(WireType::kVarint): {
      auto value = read_varint();
      if (!value) return std::unexpected(value.error());
      return {};
    }
    case std::uint8_t(WireType::kBytes): {
      auto value = read_length_delimited();
      if (!value) return std::unexpected(value.error());
      return {};
    }
    case std::uint8_t(WireType::kFixed64): fixed = 8; break;
    case std::uint8_t(WireType::kFixed32): fixed = 4; break;
    default: return std::unexpected(WireError::kUnsupportedWireType);
  }
  if (remaining() < fixed) return std::unexpected(WireError::kTruncatedValue);
  pos_ += fixed;
  return {};
}

std::expected<Varint, WireError> Cursor::read_tag() {
  auto tag = read_varint();
  if (tag && (tag->value >> 3) == 0) return std::unexpected(WireError::kFieldNumberZero);
  return tag;
}

std::expected<Field, FieldError> Cursor::read_field_value(const Varint& tag) {
  Field field;
  field.tag = tag;
  const std::uint8_t wire_type = std::uint8_t(tag.value & 7);
  const auto fail = [wire_type](WireError error) { return std::unexpected(FieldError{error, wire_type}); };
  field.wire_type = WireType(wire_type);
  switch (wire_type) {
    case std::uint8_t(WireType::kVarint): {
      auto value = read_varint();
      if (!value) return fail(value.error());
      field.varint = *value;
      return field;
    }
    case std::uint8_t(WireType::kBytes): {
      // This overload also hands back the length varint, so a caller can check how the length was
      // encoded.
      auto value = read_length_delimited(field.varint);
      if (!value) return fail(value.error());
      field.bytes = *value;
      return field;
    }
    default:
      // Fixed-width values are stepped over and their bytes are not kept in the field; unsupported
      // types fail here too.
      if (auto skipped = skip_field(wire_type); !skipped) return fail(skipped.error());
      return field;
  }
}

std::expected<Field, FieldError> Cursor::next_field() {
  auto tag = read_tag();
  if (!tag) return std::unexpected(FieldError{tag.error()});
  return read_field_value(*tag);
}

void wire_push_varint(ByteWriter& out, std::uint64_t value) {
  while (value >= 0x80) {
    // The cast keeps the low eight bits and the OR marks that more follow: 300 gives 0xAC, then
    // 0x02.
    out.u8(std::uint8_t(value | 0x80));
    value >>= 7;
  }
  out.u8(std::uint8_t(value));
}

void wire_push_key(ByteWriter& out, std::uint32_t field, WireType wire_type) {
  // Widened before the shift, so a field number of 2^29 or more keeps its top bits.
  wire_push_varint(out, std::uint64_t(field) << 3 | std::uint8_t(wire_type));
}

void wire_push_varint_field(ByteWriter& out, std::uint32_t field, std::uint64_t value) {
  wire_push_key(out, field, WireType::kVarint);
  wire_push_varint(out, value);
}

void wire_push_bytes_field(ByteWriter& out, std::uint32_t field, ByteSpan data) {
  wire_push_key(out, field, WireType::kBytes);
  wire_push_varint(out, data.size());
  out.bytes(data);
}

}  // namespace common::protowire
