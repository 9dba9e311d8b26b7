#pragma once
// The chain's protobuf reading rules, for the messages it exchanges with the proof library, over the
// wire layer it shares with the library (common/protowire.h): varints and fields are read there, and
// the chain's policy is applied here (a tenth varint byte above 1 is refused; under kCanonical also
// non-minimal varints and field numbers above 2^29 - 1, which would alias smaller ones in the
// library's reading). Only wire types 0 (varint), 1 (fixed64, skipped), 2 (length-delimited) and
// 5 (fixed32, skipped) exist; groups and undefined types are refused.

#include <cstdint>
#include <optional>

#include "common/bytes.h"
#include "common/error.h"
#include "common/protowire.h"

namespace tarvel::muroknative {

using common::protowire::WireType;

// One field of a message, in message order. `bytes` borrows from the parsed buffer and is empty
// unless the wire type is kBytes; `u` is 0 unless the wire type is kVarint.
struct ProtoField {
  std::uint64_t num = 0;
  WireType wire = WireType::kVarint;
  std::uint64_t u = 0;
  common::ByteSpan bytes;
};

// How strictly a reader treats encodings that decode to the same value in several byte forms.
enum class ProtoForm {
  // Any varint form and any field number are accepted (messages whose bytes nothing hashes).
  kLenient,
  // Consensus bytes: a varint must be minimal ("non-minimal protobuf varint") and a field number at
  // most 2^29 - 1 ("protobuf field number out of range"), so each value has one byte form and every
  // reader sees the same field numbers.
  kCanonical,
};

struct ProtoVarint {
  std::uint64_t value = 0;
  std::size_t used = 0;
};

// One varint: at most 10 bytes, 7 bits each, least significant group first.
// Errors: "bad protobuf varint" (input ends, or ten bytes without an end), "protobuf varint
// overflow" (the tenth byte above 1), and under kCanonical "non-minimal protobuf varint".
common::Result<ProtoVarint> read_proto_varint(common::ByteSpan data, ProtoForm form = ProtoForm::kLenient);

// Reads one message field by field, without materialising a field list, so the memory a hostile
// message costs does not grow with its number of fields. Fields borrow from `data`, which must
// outlive them.
class ProtoFieldReader {
 public:
  explicit ProtoFieldReader(common::ByteSpan data, ProtoForm form = ProtoForm::kLenient) : cursor_(data), form_(form) {}

  // The next field, or nullopt at the end of the message. After an error the reader must not be used.
  // Errors: the varint's; "bad protobuf field number" (field 0); "short protobuf fixed64",
  // "short protobuf bytes", "short protobuf fixed32"; "unsupported protobuf wire type %d"; under
  // kCanonical also "protobuf field number out of range".
  common::Result<std::optional<ProtoField>> next();

 private:
  common::protowire::Cursor cursor_;
  ProtoForm form_;
};

// Calls `visit(const ProtoField&)`, which returns common::Status, for every field in order; the
// first error of the reader or of `visit` ends the walk and is returned.
template <typename Visit>
common::Status for_each_proto_field(common::ByteSpan data, ProtoForm form, Visit&& visit) {
  ProtoFieldReader reader(data, form);
  while (true) {
    auto field = reader.next();
    if (!field) return common::fail(field.error());
    if (!field->has_value()) return {};
    if (auto status = visit(**field); !status) return status;
  }
}

// ---- writing: the shared minimal writers (tags as field * 8 + wire type) ----
inline void write_proto_varint(common::ByteWriter& out, std::uint64_t value) {
  common::protowire::wire_push_varint(out, value);
}
inline void write_proto_varint_field(common::ByteWriter& out, std::uint32_t field, std::uint64_t value) {
  common::protowire::wire_push_varint_field(out, field, value);
}
// Writes the field also when `data` is empty.
inline void write_proto_bytes_field(common::ByteWriter& out, std::uint32_t field, common::ByteSpan data) {
  common::protowire::wire_push_bytes_field(out, field, data);
}
// Bytes the varint of `value` takes (1 to 10).
inline std::size_t proto_varint_length(std::uint64_t value) { return common::protowire::varint_length(value); }

}  // namespace tarvel::muroknative
