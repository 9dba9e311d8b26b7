#pragma once
// The low-level protobuf wire format, shared by the program and the proof library: base-128
// varints, tags, and the four wire types the messages use (0 varint, 1 fixed64, 2 length-delimited,
// 5 fixed32; groups and the undefined types 6 and 7 are not wire data).
//
// The two sides read the same bytes under different policies, so this layer reports facts and
// leaves the decisions to its callers:
//  - a tenth varint byte may carry only bit 63 of the value; its other bits are reported
//    (`Varint::tenth_byte_excess`), never silently used: one side ignores them, the other refuses;
//  - field numbers are reported whole (tag >> 3, up to 61 bits): whether a number that aliases a
//    smaller one in its low 32 bits is that field or an error is the caller's rule;
//  - whether a non-minimal varint is acceptable (`Varint::minimal`);
//  - errors are a small enum (`WireError`) that each side turns into its own codes or texts.
// Everything here is a pure function of its arguments; readers borrow the input and never copy it.

#include <cstddef>
#include <cstdint>
#include <expected>

#include "common/bytes.h"

namespace common::protowire {

enum class WireType : std::uint8_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

// Why bytes are not well-formed wire data.
enum class WireError : std::uint8_t {
  kTruncatedVarint,      // the input ends where a varint starts or before its last byte
  kUnterminatedVarint,   // ten bytes without a last one: the tenth has its top bit set
  kFieldNumberZero,      // a tag whose field number is 0 (the tag bytes 0x00 to 0x07)
  kUnsupportedWireType,  // wire types 3 and 4 (groups), 6 and 7
  kTruncatedValue,       // a fixed64, fixed32 or length-delimited value runs past the end
};

// Bytes the minimal varint of `value` takes: 1 to 10.
constexpr std::size_t varint_length(std::uint64_t value) {
  std::size_t n = 1;
  for (; value >= 0x80; value >>= 7) ++n;
  return n;
}

// One decoded varint: at most ten bytes of seven bits each, least significant group first.
struct Varint {
  std::uint64_t value = 0;  // bits 0..62 from the first nine bytes, bit 63 from bit 0 of a tenth
  std::uint8_t length = 0;  // bytes taken, 1 to 10
  // Bits 1 to 6 of a tenth byte, shifted down by one: no 64-bit value has them. 0 otherwise.
  std::uint8_t tenth_byte_excess = 0;

  // True when the bytes are the shortest encoding of `value` (no trailing zero group, no excess).
  bool minimal() const { return tenth_byte_excess == 0 && length == varint_length(value); }
};

// A field as read: its tag and its value. Length-delimited values borrow from the input.
struct Field {
  Varint tag;
  WireType wire_type = WireType::kVarint;
  Varint varint;   // kVarint: the value; kBytes: the length; zero for the fixed types
  ByteSpan bytes;  // kBytes: the value; empty for the other types

  // The tag shifted right by 3: 1 to 2^61 - 1 (0 never reaches a caller).
  std::uint64_t number() const { return tag.value >> 3; }
};

struct FieldError {
  WireError error;
  // The wire type of the field whose value failed (kTruncatedValue, kUnsupportedWireType, a
  // varint error after the tag); 0 when the tag itself failed.
  std::uint8_t wire_type = 0;
};

// A read position over borrowed bytes. Every read compares lengths with what remains before it
// uses them; after a failed read the cursor must not be used. A nested message gets a cursor of its own over its field's bytes, so no
// nested reader can run past its field.
class Cursor {
 public:
  explicit Cursor(ByteSpan data) : data_(data) {}

  bool at_end() const { return pos_ == data_.size(); }
  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }

  std::expected<Varint, WireError> read_varint();
  // A length varint, then that many bytes (kTruncatedValue when they are not all there).
  std::expected<ByteSpan, WireError> read_length_delimited();
  // Advances past one value of `wire_type` (0 to 7).
  std::expected<void, WireError> skip_field(std::uint8_t wire_type);
  // The next field: read_tag, then read_field_value. REQUIRES: !at_end().
  std::expected<Field, FieldError> next_field();
  // The two steps of next_field, for callers that hold the tag to a rule before the value is read:
  // the tag varint (kFieldNumberZero when its field number is 0), then the value of that field.
  std::expected<Varint, WireError> read_tag();
  std::expected<Field, FieldError> read_field_value(const Varint& tag);

 private:
  std::expected<ByteSpan, WireError> read_length_delimited(Varint& length);

  ByteSpan data_;
  std::size_t pos_ = 0;
};

// ---- writing: minimal varints, tags as field * 8 + wire type; writers cannot fail ----

void wire_push_varint(ByteWriter& out, std::uint64_t value);
void wire_push_key(ByteWriter& out, std::uint32_t field, WireType wire_type);
void wire_push_varint_field(ByteWriter& out, std::uint32_t field, std::uint64_t value);
// Writes the field also when `data` is empty (the tag, then length 0).
void wire_push_bytes_field(ByteWriter& out, std::uint32_t field, ByteSpan data);

}  // namespace common::protowire
