#include "tarvel/protocol/muroknative/proto.h"

#include <algorithm>

namespace tarvel::muroknative {
namespace {

constexpr std::uint64_t kMaxFieldNumber = (std::uint64_t(1) << 29) - 1;

}  // namespace

common::Result<ProtoVarint> read_proto_varint(common::ByteSpan data, ProtoForm form) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < kMaxProtoVarintBytes && i < data.size(); ++i) {
    const std::uint8_t byte = data[i];
    if (byte < 0x80) {
      if (i == kMaxProtoVarintBytes - 1 && byte > 1) return common::fail("protobuf varint overflow");
      // A last byte of zero after other bytes adds nothing: a shorter form exists.
      if (form == ProtoForm::kCanonical && i > 0 && byte == 0) {
        return common::fail("non-minimal protobuf varint");
      }
      return ProtoVarint{value | std::uint64_t(byte) << (7 * i), i + 1};
    }
    value |= std::uint64_t(byte & 0x7F) << (7 * i);
  }
  return common::fail("bad protobuf varint");
}

common::Result<std::optional<ProtoField>> ProtoFieldReader::next() {
  if (pos_ >= data_.size()) return std::nullopt;
  auto key = read_proto_varint(data_.subspan(pos_), form_);
  if (!key) return common::fail(key.error());
  pos_ += key->used;
  ProtoField field;
  field.num = key->value >> 3;
  if (field.num == 0) return common::fail("bad protobuf field number");
  if (form_ == ProtoForm::kCanonical && field.num > kMaxFieldNumber) {
    return common::fail("protobuf field number out of range");
  }
  const std::size_t remaining = data_.size() - pos_;
  switch (key->value & 7) {
    case 0: {
      auto value = read_proto_varint(data_.subspan(pos_), form_);
      if (!value) return common::fail(value.error());
      field.wire = WireType::kVarint;
      field.u = value->value;
      pos_ += value->used;
      break;
    }
    case 1:
      if (remaining < 8) return common::fail("short protobuf fixed64");
      field.wire = WireType::kFixed64;
      pos_ += 8;
      break;
    case 2: {
      auto length = read_proto_varint(data_.subspan(pos_), form_);
      if (!length) return common::fail(length.error());
      pos_ += length->used;
      if (length->value > data_.size() - pos_) return common::fail("short protobuf bytes");
      field.wire = WireType::kBytes;
      field.bytes = data_.subspan(pos_, std::size_t(length->value));
      pos_ += std::size_t(length->value);
      break;
    }
    case 5:
      if (remaining < 4) return common::fail("short protobuf fixed32");
      field.wire = WireType::kFixed32;
      pos_ += 4;
      break;
    default:
      return common::fail("unsupported protobuf wire type {}", key->value & 7);
  }
  return field;
}

std::size_t encode_proto_varint(std::uint64_t value, std::uint8_t (&out)[kMaxProtoVarintBytes]) {
  std::size_t n = 0;
  for (; value >= 0x80; value >>= 7) out[n++] = std::uint8_t(value | 0x80);
  out[n++] = std::uint8_t(value);
  return n;
}

void write_proto_varint(common::ByteWriter& out, std::uint64_t value) {
  std::uint8_t bytes[kMaxProtoVarintBytes];
  out.bytes(common::ByteSpan(bytes, encode_proto_varint(value, bytes)));
}

void write_proto_varint_field(common::ByteWriter& out, std::uint32_t field, std::uint64_t value) {
  write_proto_varint(out, std::uint64_t(field) << 3 | 0);
  write_proto_varint(out, value);
}

void write_proto_bytes_field(common::ByteWriter& out, std::uint32_t field, common::ByteSpan data) {
  write_proto_varint(out, std::uint64_t(field) << 3 | 2);
  write_proto_varint(out, data.size());
  out.bytes(data);
}

std::size_t proto_varint_length(std::uint64_t value) {
  std::size_t n = 1;
  for (; value >= 0x80; value >>= 7) ++n;
  return n;
}

void ProtoCanonicalCheck::expect(common::ByteSpan bytes) {
  if (!ok_ || rest_.size() < bytes.size()) {
    ok_ = false;
    return;
  }
  // A payload read from this very message is compared with itself: no need to touch its bytes.
  if (bytes.data() != rest_.data() && !std::equal(bytes.begin(), bytes.end(), rest_.begin())) ok_ = false;
  rest_ = rest_.subspan(bytes.size());
}

void ProtoCanonicalCheck::expect_varint(std::uint64_t value) {
  std::uint8_t bytes[kMaxProtoVarintBytes];
  expect(common::ByteSpan(bytes, encode_proto_varint(value, bytes)));
}

ProtoCanonicalCheck& ProtoCanonicalCheck::varint_field(std::uint32_t field, std::uint64_t value) {
  expect_varint(std::uint64_t(field) << 3 | 0);
  expect_varint(value);
  return *this;
}

ProtoCanonicalCheck& ProtoCanonicalCheck::bytes_field(std::uint32_t field, common::ByteSpan payload) {
  expect_varint(std::uint64_t(field) << 3 | 2);
  expect_varint(payload.size());
  expect(payload);
  return *this;
}

}  // namespace tarvel::muroknative
