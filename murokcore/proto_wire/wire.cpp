/*
 * Turns protobuf bytes into checked fields and back for the small embedded messages. Both decoders
 * run the shared tag loop, which pulls fields through next_field and stops at the first error, so
 * a broken tail discards values already read.
 */
#include "murokcore/proto_wire/wire.h"

#include <algorithm>

namespace murok::proto_wire {
namespace {

constexpr std::uint32_t kValueField = 1;
constexpr std::uint32_t kFeeAmountField = 1;
constexpr std::uint32_t kFeeCommitmentField = 2;
constexpr std::uint32_t kFeeUnblindedField = 4;

}  // namespace

Expected<Field> next_field(common::protowire::Cursor& cursor) {
  auto read = cursor.next_field();
  if (!read) return std::unexpected(MUROK_MP_ERR_DECODE_FAILED);
  Field field;
  // Narrowing comes before the zero test, so a field number of 2^32 becomes 0 and is refused too.
  field.number = std::uint32_t(read->number());
  if (field.number == 0) return std::unexpected(MUROK_MP_ERR_DECODE_FAILED);
  field.wire_type = read->wire_type;
  field.varint = read->wire_type == WireType::kVarint ? read->varint.value : 0;
  field.bytes = read->bytes;
  return field;
}

Expected<std::optional<Value32>> decode_fixed_32_value(common::ByteSpan message) {
  std::optional<Value32> value;
  const MurokErrorCode rc = for_each_field(message, [&](const Field& field) -> MurokErrorCode {
    if (!field.is_bytes(kValueField)) return MUROK_OK;
    // Checked for each occurrence, so a short first value fails the message even if a valid one
    // follows.
    if (field.bytes.size() != 32) return MUROK_MP_ERR_DOMAIN;
    value.emplace();
    std::copy(field.bytes.begin(), field.bytes.end(), value->begin());
    return MUROK_OK;
  });
  if (rc != MUROK_OK) return std::unexpected(rc);
  return value;
}

common::Bytes encode_asset_id(std::span<const std::uint8_t, 32> value) { return encode_bytes_value(value); }

common::Bytes encode_bytes_value(common::ByteSpan value) {
  // Capacity, not final size: one key byte plus at most ten length bytes. An empty value still
  // encodes to two bytes.
  common::ByteWriter out(value.size() + 11);
  wire_push_bytes_field(out, kValueField, value);
  return out.take();
}

common::Bytes encode_fee_block(std::uint64_t amount, common::ByteSpan commitment, bool unblinded) {
  // 24 is 11 for the amount field, 11 for the commitment's key and length, and 2 for the flag.
  common::ByteWriter out(commitment.size() + 24);
  wire_push_varint_field(out, kFeeAmountField, amount);
  wire_push_bytes_field(out, kFeeCommitmentField, commitment);
  wire_push_varint_field(out, kFeeUnblindedField, unblinded ? 1 : 0);
  return out.take();
}

Expected<FeeBlockSummary> decode_fee_block_summary(common::ByteSpan message) {
  FeeBlockSummary summary;
  const MurokErrorCode rc = for_each_field(message, [&](const Field& field) -> MurokErrorCode {
    if (field.is_varint(kFeeAmountField)) summary.amount = field.varint;
    // Later occurrences overwrite earlier ones, so a 2 sets the flag and a following 0 clears it
    // again.
    if (field.is_varint(kFeeUnblindedField)) summary.unblinded = field.varint != 0;
    return MUROK_OK;
  });
  if (rc != MUROK_OK) return std::unexpected(rc);
  return summary;
}

}  // namespace murok::proto_wire
