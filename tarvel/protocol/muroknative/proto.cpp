/*
 * Applies the chain's limits to varints and fields that the shared cursor has already decoded.
 * ProtoFieldReader::next() takes one tag and one value from the cursor, passes each varint to
 * check_varint, and turns wire-layer errors into the fixed texts callers see through wire_error.
 * The cursor keeps the position between calls, so fields come out strictly in message order.
 */
#include "tarvel/protocol/muroknative/proto.h"

namespace tarvel::muroknative {
namespace {

namespace pw = common::protowire;

constexpr std::uint64_t kMaxFieldNumber = (std::uint64_t(1) << 29) - 1;

// The chain's rule for every varint: a tenth byte carries bit 63 and nothing else, and the canonical
// form admits only the shortest encoding.
common::Status check_varint(const pw::Varint& v, ProtoForm form) {
  // Overflow is refused in both forms and tested first, so a varint that is also non-minimal
  // reports the overflow.
  if (v.tenth_byte_excess != 0) return common::fail("protobuf varint overflow");
  if (form == ProtoForm::kCanonical && !v.minimal()) return common::fail("non-minimal protobuf varint");
  return {};
}

common::Error wire_error(const pw::FieldError& e) {
  switch (e.error) {
    case pw::WireError::kTruncatedVarint:
    case pw::WireError::kUnterminatedVarint: return common::Error("bad protobuf varint");
    case pw::WireError::kFieldNumberZero: return common::Error("bad protobuf field number");
    case pw::WireError::kUnsupportedWireType:
      return common::Error(fmt::format("unsupported protobuf wire type {}", e.wire_type));
    case pw::WireError::kTruncatedValue:
      // One error code covers every value that is cut short, so the wire type picks the text.
      if (e.wire_type == std::uint8_t(WireType::kFixed64)) return common::Error("short protobuf fixed64");
      if (e.wire_type == std::uint8_t(WireType::kFixed32)) return common::Error("short protobuf fixed32");
      return common::Error("short protobuf bytes");
  }
  return common::Error("bad protobuf field");
}

}  // namespace

common::Result<ProtoVarint> read_proto_varint(common::ByteSpan data, ProtoForm form) {
  pw::Cursor cursor(data);
  auto v = cursor.read_varint();
  // Bytes after the varint are no error: 7F FF gives value 127 with used 1, and the caller
  // continues from there.
  if (!v) return common::fail("bad protobuf varint");
  if (auto rule = check_varint(*v, form); !rule) return common::fail(rule.error());
  return ProtoVarint{v->value, v->length};
}

common::Result<std::optional<ProtoField>> ProtoFieldReader::next() {
  // The end is accepted only between two fields; input that stops inside a field fails in the
  // reads below.
  if (cursor_.at_end()) return std::nullopt;
  auto tag = cursor_.read_tag();
  if (!tag) return common::fail(wire_error({tag.error()}));
  if (auto rule = check_varint(*tag, form_); !rule) return common::fail(rule.error());
  ProtoField field;
  // The low three bits are the wire type: A2 01 decodes to 162, which is field 20 with type 2.
  field.num = tag->value >> 3;
  if (form_ == ProtoForm::kCanonical && field.num > kMaxFieldNumber) {
    return common::fail("protobuf field number out of range");
  }
  auto read = cursor_.read_field_value(*tag);
  if (!read) return common::fail(wire_error(read.error()));
  field.wire = read->wire_type;
  // For kBytes the varint is the length, and a padded length would give the same field a second
  // byte form.
  if (field.wire == WireType::kVarint || field.wire == WireType::kBytes) {
    if (auto rule = check_varint(read->varint, form_); !rule) return common::fail(rule.error());
  }
  // The length of a kBytes field is not passed on as `u`, which stays 0.
  if (field.wire == WireType::kVarint) field.u = read->varint.value;
  field.bytes = read->bytes;
  return field;
}

}  // namespace tarvel::muroknative
