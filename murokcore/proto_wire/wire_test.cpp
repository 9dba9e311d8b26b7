/*
 * Checks the wire reader and the small message codecs against hand-written bytes. The reader tests
 * run the tag loop through fields_of, which collects what a visitor sees or passes on the error
 * code; the codec tests compare decoded values and exact encodings, including empty, repeated,
 * wrongly typed and truncated fields.
 */
#include "murokcore/proto_wire/wire.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/expected_test_support.h"

namespace murok::proto_wire {
namespace {

using common::Bytes;
using common::testing::error_of;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes bytes_field(std::uint32_t number, const Bytes& value) {
  common::ByteWriter out;
  wire_push_bytes_field(out, number, value);
  return out.take();
}

// The fields a reader sees, or the code that stopped it.
Expected<std::vector<Field>> fields_of(const Bytes& message) {
  // The collected fields borrow their byte spans from the message. Several tests pass a temporary,
  // so afterwards they read just the number and the varint, which are held by value.
  std::vector<Field> fields;
  const MurokErrorCode rc = for_each_field(message, [&](const Field& f) {
    fields.push_back(f);
    return MUROK_OK;
  });
  if (rc != MUROK_OK) return std::unexpected(rc);
  return fields;
}

TEST(ProtoWireReader, VarintTenthByteAndFieldNumbers) {
  // Field 1 holding ten-byte varints: only bit 0 of the tenth byte counts.
  const Bytes nine_continuations{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
  auto high = fields_of(cat({{0x08}, nine_continuations, {0x7F}}));
  ASSERT_TRUE(high);
  // 0x7F sets seven bits in the tenth byte, but its lowest one alone lands inside 64 bits, at
  // position 63.
  EXPECT_EQ((*high)[0].varint, std::uint64_t(1) << 63);
  // Here the tenth byte still has its continuation bit set, so the varint is too long; in the next
  // case the input ends after nine bytes.
  EXPECT_EQ(error_of(fields_of(cat({{0x08}, nine_continuations, {0x80}}))), MUROK_MP_ERR_DECODE_FAILED);
  EXPECT_EQ(error_of(fields_of(cat({{0x08}, nine_continuations}))), MUROK_MP_ERR_DECODE_FAILED);

  // A field number keeps its low 32 bits: 2^32 + 1 is field 1, 2^32 is field 0.
  auto alias = fields_of({0x88, 0x80, 0x80, 0x80, 0x80, 0x01, 0x2A});
  // The six key bytes decode to 2^35 + 8. Dropping the three wire-type bits leaves 2^32 + 1, whose
  // low 32 bits are 1.
  ASSERT_TRUE(alias);
  EXPECT_EQ((*alias)[0].number, 1u);
  EXPECT_EQ((*alias)[0].varint, 42u);
  EXPECT_EQ(error_of(fields_of({0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x2A})), MUROK_MP_ERR_DECODE_FAILED);
}

TEST(ProtoWireReader, MalformedDataIsDecodeFailed) {
  std::vector<Bytes> cases;
  // A key below 8 has no field-number bits set, so each of the eight wire-type values is tried
  // with number 0.
  for (std::uint8_t tag = 0; tag < 8; ++tag) cases.push_back({tag, 0x00});  // field number 0
  cases.push_back({0x0B});                    // unknown field, wire type 3
  cases.push_back({0x0C});                    // wire type 4
  cases.push_back({0x09, 1, 2, 3, 4, 5, 6, 7});  // fixed64 with 7 bytes left
  cases.push_back({0x0D, 1, 2, 3});           // fixed32 with 3 bytes left
  cases.push_back({0x12, 0x05, 1});           // length past the end
  for (const Bytes& c : cases) EXPECT_EQ(error_of(fields_of(c)), MUROK_MP_ERR_DECODE_FAILED) << int(c[0]);
}

TEST(ProtoWireFixed32Value, Table) {
  const Bytes v32(32, 0xAB);
  // Absence and failure are separate outcomes: an unset error with present false means the decode
  // succeeds without a value. The entry declaring 40 bytes but holding 10 fails in the wire
  // reader, before the 32-byte length rule can apply.
  const struct {
    Bytes in;
    std::optional<MurokErrorCode> error;
    bool present;
  } cases[] = {
      {{}, {}, false},                                               // empty: absent, not an error
      {bytes_field(1, v32), {}, true},
      {{0x08, 0x05}, {}, false},                                     // field 1 as a varint: skipped
      {cat({bytes_field(1, Bytes(31, 1))}), MUROK_MP_ERR_DOMAIN, false},
      {cat({bytes_field(1, Bytes(33, 1))}), MUROK_MP_ERR_DOMAIN, false},
      {cat({{0x0A, 40}, Bytes(10, 0)}), MUROK_MP_ERR_DECODE_FAILED, false},
      {cat({bytes_field(1, Bytes(32, 0x11)), bytes_field(1, v32)}), {}, true},  // the last one wins
      {cat({bytes_field(1, v32), bytes_field(2, Bytes(3, 0))}), {}, true},       // others skipped
  };
  for (const auto& c : cases) {
    auto got = decode_fixed_32_value(c.in);
    if (c.error) {
      ASSERT_FALSE(got) << c.in.size();
      EXPECT_EQ(got.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.in.size();
    ASSERT_EQ(got->has_value(), c.present);
    if (c.present) {
      // The repeated-field case starts with 0x11 bytes, so matching v32 shows that the second
      // occurrence replaced the first.
      EXPECT_EQ(Bytes((*got)->begin(), (*got)->end()), v32);
    }
  }
}

TEST(ProtoWireWriters, KnownBytes) {
  // The empty commitment still appears as 0x12 0x00, and in the next case the zero amount and
  // cleared flag are written out as well.
  EXPECT_EQ(encode_fee_block(5, {}, true), (Bytes{0x08, 0x05, 0x12, 0x00, 0x20, 0x01}));
  EXPECT_EQ(encode_fee_block(0, Bytes{0xCC}, false), (Bytes{0x08, 0x00, 0x12, 0x01, 0xCC, 0x20, 0x00}));
  Value32 id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = std::uint8_t(i);
  const Bytes asset = encode_asset_id(id);
  EXPECT_EQ(asset, cat({{0x0A, 0x20}, Bytes(id.begin(), id.end())}));
  EXPECT_EQ(encode_bytes_value({}), (Bytes{0x0A, 0x00}));
}

TEST(ProtoWireFeeBlock, Summary) {
  auto two_amounts = decode_fee_block_summary(Bytes{0x08, 0x05, 0x08, 0x07, 0x20, 0x02});
  ASSERT_TRUE(two_amounts);
  EXPECT_EQ(two_amounts->amount, 7u);
  EXPECT_TRUE(two_amounts->unblinded);  // any non-zero value is true

  auto only_commitment = decode_fee_block_summary(Bytes{0x12, 0x02, 0xFF, 0xFF});
  ASSERT_TRUE(only_commitment);
  EXPECT_FALSE(only_commitment->amount);
  EXPECT_FALSE(only_commitment->unblinded);

  auto empty = decode_fee_block_summary({});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->amount);

  // The largest amount takes a ten-byte varint and the 900-byte commitment a two-byte length, so
  // reading the flag behind them depends on both being skipped exactly.
  auto round_trip = decode_fee_block_summary(encode_fee_block(~std::uint64_t(0), Bytes(900, 1), true));
  ASSERT_TRUE(round_trip);
  EXPECT_EQ(round_trip->amount, ~std::uint64_t(0));
  // A lone key with no value after it.
  EXPECT_EQ(error_of(decode_fee_block_summary(Bytes{0x08})), MUROK_MP_ERR_DECODE_FAILED);
}

}  // namespace
}  // namespace murok::proto_wire
