#pragma once
// The library's protobuf codec: the tag loop every message reader runs, and the three small
// messages the larger ones embed (the 32-byte value wrapper, the bytes wrapper, the fee block).
//
// Reading rules, for every reader of the library unless its message says otherwise:
//  - malformed wire data is MUROK_MP_ERR_DECODE_FAILED (-11): a varint that does not end, a value
//    that runs past the end, wire types 3, 4, 6 and 7, and field number 0;
//  - a field number keeps its low 32 bits (2^32 + 1 is field 1; 2^32 is field 0, refused);
//  - of a tenth varint byte only bit 0 counts (bit 63 of the value); its other bits are ignored;
//  - a known field with another wire type than expected is skipped like an unknown one;
//  - a field that is not repeated may occur several times: the last occurrence wins;
//  - non-minimal varints are accepted, field order is free.
// Writers never fail and write minimal varints. Everything here is a pure function of its
// arguments; readers borrow their input.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "common/bytes.h"
#include "common/protowire.h"
#include "murokcore/error/status.h"

namespace murok::proto_wire {

using common::protowire::WireType;
using common::protowire::wire_push_bytes_field;
using common::protowire::wire_push_key;
using common::protowire::wire_push_varint;
using common::protowire::wire_push_varint_field;

using Value32 = std::array<std::uint8_t, 32>;

// One field as a library reader sees it.
struct Field {
  std::uint32_t number = 0;  // the low 32 bits of the tag's field number; never 0
  WireType wire_type = WireType::kVarint;
  std::uint64_t varint = 0;  // kVarint: the value (64-bit fields keep all of it)
  common::ByteSpan bytes;    // kBytes: the value, borrowed from the message

  bool is_varint(std::uint32_t n) const { return number == n && wire_type == WireType::kVarint; }
  bool is_bytes(std::uint32_t n) const { return number == n && wire_type == WireType::kBytes; }
};

// The field of the cursor's next tag, with the library's rules applied; -11 for malformed data.
// REQUIRES: !cursor.at_end().
Expected<Field> next_field(common::protowire::Cursor& cursor);

// Runs the tag loop over `message`: `visit(const Field&)` is called for every field in order and
// returns MUROK_OK to go on or a code that ends the loop and is returned. Fields the visitor does
// not handle are simply not looked at: their values have already been skipped.
template <typename Visit>
MurokErrorCode for_each_field(common::ByteSpan message, Visit&& visit) {
  common::protowire::Cursor cursor(message);
  while (!cursor.at_end()) {
    auto field = next_field(cursor);
    if (!field) return field.error();
    if (MurokErrorCode rc = visit(*field); rc != MUROK_OK) return rc;
  }
  return MUROK_OK;
}

// Reads every field `number` of wire type 2 with `decode(ByteSpan) -> Expected<T>` (whose codes
// pass through) and answers the last value; -4 for an empty message or one without such a field.
template <typename Decode>
auto decode_last_bytes_field(common::ByteSpan message, std::uint32_t number, Decode&& decode)
    -> decltype(decode(message)) {
  using Value = typename decltype(decode(message))::value_type;
  if (message.empty()) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  std::optional<Value> last;
  const MurokErrorCode rc = for_each_field(message, [&](const Field& f) -> MurokErrorCode {
    if (!f.is_bytes(number)) return MUROK_OK;
    auto value = decode(f.bytes);
    if (!value) return value.error();
    last = std::move(*value);
    return MUROK_OK;
  });
  if (rc != MUROK_OK) return std::unexpected(rc);
  if (!last) return std::unexpected(MUROK_MP_ERR_DOMAIN);
  return std::move(*last);
}

// ---- Fixed32Value: field 1, exactly 32 bytes ----

// The value, or nullopt when the message is empty or has no field 1 of wire type 2 (whether that
// is an error is the caller's decision). -4 for a field 1 that is not 32 bytes; -11 as above.
Expected<std::optional<Value32>> decode_fixed_32_value(common::ByteSpan message);
// 0x0A 0x20 and the 32 bytes (34 bytes); the form of asset ids, identifiers and digests.
common::Bytes encode_asset_id(std::span<const std::uint8_t, 32> value);
// One field 1 with the bytes, also when they are empty.
common::Bytes encode_bytes_value(common::ByteSpan value);

// ---- FeeBlock: 1 amount (varint), 2 commitment (bytes), 4 unblinded (varint flag) ----

// Fields 1, 2 and 4 in this order, each written also when zero or empty. Never fails.
common::Bytes encode_fee_block(std::uint64_t amount, common::ByteSpan commitment, bool unblinded);

struct FeeBlockSummary {
  std::optional<std::uint64_t> amount;
  bool unblinded = false;
};
// Amount and flag; the commitment is skipped unread. Empty input: no amount, not unblinded.
Expected<FeeBlockSummary> decode_fee_block_summary(common::ByteSpan message);

}  // namespace murok::proto_wire
