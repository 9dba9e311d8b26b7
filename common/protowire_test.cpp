/*
 * Tests the wire reader and writers against literal byte sequences. Varints come first, since
 * tags, lengths and values are built on them; then whole fields, malformed fields, the separate
 * tag and value steps, skipping, and the writers' exact output. The field tests mostly go through
 * all_fields, which drives next_field to the end of the input or to the first error.
 */
#include "common/protowire.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "common/expected_test_support.h"

namespace common::protowire {
namespace {

using common::testing::error_of;

// In the error rows the value, length, excess and minimal columns are placeholders: the loop moves
// on before it compares them.
TEST(ProtowireVarint, Table) {
  constexpr std::uint64_t kBit63 = std::uint64_t(1) << 63;
  const struct {
    Bytes in;
    std::optional<WireError> error;
    std::uint64_t value;
    std::uint8_t length;
    std::uint8_t excess;
    bool minimal;
  } cases[] = {
      {{0x00}, {}, 0, 1, 0, true},
      {{0x7F, 0xFF}, {}, 127, 1, 0, true},  // stops at the first byte without the top bit
      {{0xAC, 0x02}, {}, 300, 2, 0, true},
      {{0x80, 0x00}, {}, 0, 2, 0, false},
      {{0xAC, 0x82, 0x00}, {}, 300, 3, 0, false},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, {}, ~std::uint64_t(0), 10, 0, true},
      // Only bit 0 of a tenth byte is a value bit; the others are reported, not used.
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}, {}, kBit63, 10, 0x3F, false},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, {}, 0, 10, 1, false},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, WireError::kUnterminatedVarint, 0, 0, 0, false},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, WireError::kUnterminatedVarint, 0, 0, 0,
       false},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, WireError::kTruncatedVarint, 0, 0, 0, false},
      {{0x80}, WireError::kTruncatedVarint, 0, 0, 0, false},
      {{}, WireError::kTruncatedVarint, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    Cursor cursor(c.in);
    auto got = cursor.read_varint();
    if (c.error) {
      ASSERT_FALSE(got) << c.in.size();
      EXPECT_EQ(got.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(got) << c.in.size();
    EXPECT_EQ(got->value, c.value);
    EXPECT_EQ(got->length, c.length);
    // The cursor must stop right after the varint: for 0x7F 0xFF it stands at 1, with the second
    // byte unread.
    EXPECT_EQ(cursor.position(), c.length);
    EXPECT_EQ(got->tenth_byte_excess, c.excess);
    EXPECT_EQ(got->minimal(), c.minimal);
  }
}

TEST(ProtowireVarint, WriterIsMinimalAndRoundTrips) {
  // The values sit on both sides of a length change: 127 takes one byte and 128 two, 16383 takes
  // two and 16384 three. 2^63 and 2^64 - 1 need the tenth byte.
  for (std::uint64_t v : {0ull, 1ull, 127ull, 128ull, 16383ull, 16384ull, 1ull << 63, ~0ull}) {
    ByteWriter out;
    wire_push_varint(out, v);
    EXPECT_EQ(out.size(), varint_length(v));
    Cursor cursor(out.view());
    auto back = cursor.read_varint();
    ASSERT_TRUE(back) << v;
    EXPECT_EQ(back->value, v);
    EXPECT_TRUE(back->minimal());
    EXPECT_TRUE(cursor.at_end());
  }
}

// Reads fields until the input ends. An error discards the fields already read. The bytes of each
// returned field point into `data`, which must outlive the result; the caller below keeps its
// message in a local for that reason.
std::expected<std::vector<Field>, FieldError> all_fields(ByteSpan data) {
  std::vector<Field> fields;
  Cursor cursor(data);
  while (!cursor.at_end()) {
    auto field = cursor.next_field();
    if (!field) return std::unexpected(field.error());
    fields.push_back(*field);
  }
  return fields;
}

TEST(ProtowireFields, SplitsEveryWireType) {
  // Each tag is field * 8 + wire type: 0x1A is 26, so field 3 with type 2. The value 0x96 0x01 is
  // 22 + (1 << 7) = 150.
  const Bytes message{0x08, 0x96, 0x01,               // field 1 varint 150
                      0x11, 1, 2, 3, 4, 5, 6, 7, 8,   // field 2 fixed64
                      0x1A, 0x02, 0xAA, 0xBB,         // field 3 bytes
                      0x25, 1, 2, 3, 4,               // field 4 fixed32
                      0x1A, 0x80, 0x00,               // field 3 again, empty, non-minimal length
                      0x88, 0x80, 0x80, 0x80, 0x80, 0x01, 0x01};  // field 2^32 + 1, varint 1
  auto fields = all_fields(message);
  ASSERT_TRUE(fields);
  ASSERT_EQ(fields->size(), 6u);
  const auto& f = *fields;
  EXPECT_EQ(f[0].number(), 1u);
  EXPECT_EQ(f[0].varint.value, 150u);
  EXPECT_EQ(f[1].wire_type, WireType::kFixed64);
  EXPECT_EQ(f[2].wire_type, WireType::kBytes);
  EXPECT_EQ(Bytes(f[2].bytes.begin(), f[2].bytes.end()), (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(f[3].wire_type, WireType::kFixed32);
  EXPECT_EQ(f[4].number(), 3u);
  EXPECT_TRUE(f[4].bytes.empty());
  EXPECT_FALSE(f[4].varint.minimal());  // the length's encoding is reported
  // The six tag bytes decode to 8 + 2^35, and shifting right by 3 gives 1 + 2^32. Cut to 32 bits,
  // the number would read as field 1.
  EXPECT_EQ(f[5].number(), (std::uint64_t(1) << 32) + 1);  // reported whole: aliasing is the caller's rule
  EXPECT_EQ(f[5].varint.value, 1u);
}

// The expected wire type is the tag's low three bits once the tag has been read, as 0x0D gives 5,
// and 0 when the tag itself fails. So 0x08 with no value and the unfinished tag 0x88 report the
// same pair, although they fail in different steps. The row with nine 0xFF bytes claims a length
// of 2^64 - 1, which would wrap if it were added to the position.
TEST(ProtowireFields, MalformedInput) {
  const struct {
    Bytes in;
    WireError error;
    std::uint8_t wire_type;
  } cases[] = {
      {{0x00}, WireError::kFieldNumberZero, 0},
      {{0x07, 0x00}, WireError::kFieldNumberZero, 0},  // refused before its value is read
      {{0x80, 0x00, 0x01}, WireError::kFieldNumberZero, 0},
      {{0x09, 1, 2, 3}, WireError::kTruncatedValue, 1},
      {{0x0D, 1, 2}, WireError::kTruncatedValue, 5},
      {{0x0A, 0x05, 1, 2}, WireError::kTruncatedValue, 2},
      {{0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, WireError::kTruncatedValue, 2},
      {{0x0A}, WireError::kTruncatedVarint, 2},
      {{0x08}, WireError::kTruncatedVarint, 0},
      {{0x0B}, WireError::kUnsupportedWireType, 3},
      {{0x0C}, WireError::kUnsupportedWireType, 4},
      {{0x0E}, WireError::kUnsupportedWireType, 6},
      {{0x0F}, WireError::kUnsupportedWireType, 7},
      {{0x88}, WireError::kTruncatedVarint, 0},
  };
  for (const auto& c : cases) {
    auto got = all_fields(c.in);
    // in[0] labels a failing row, so every row needs at least one byte.
    ASSERT_FALSE(got) << int(c.in[0]);
    EXPECT_EQ(got.error().error, c.error) << int(c.in[0]);
    EXPECT_EQ(got.error().wire_type, c.wire_type) << int(c.in[0]);
  }
}

TEST(ProtowireFields, TagThenValue) {
  // A caller can judge the tag before anything of the value is read.
  const Bytes message{0xC2, 0x82, 0x00};  // field 40, bytes, in a non-minimal tag; no length follows
  Cursor cursor(message);
  // 0xC2 0x82 0x00 decodes to 66 + 256 = 322, which is field 40 with wire type 2. The trailing
  // zero group adds nothing to the value but makes the tag non-minimal.
  auto tag = cursor.read_tag();
  ASSERT_TRUE(tag);
  EXPECT_FALSE(tag->minimal());
  EXPECT_EQ(tag->value >> 3, 40u);
  EXPECT_EQ(error_of(cursor.read_field_value(*tag)).error, WireError::kTruncatedVarint);

  // 0x02 is wire type 2 with field number 0, so the tag is refused although its type is supported.
  const Bytes zero_field{0x02, 0x05};
  Cursor zero(zero_field);
  EXPECT_EQ(error_of(zero.read_tag()), WireError::kFieldNumberZero);
}

TEST(ProtowireFields, SkipFieldByWireType) {
  // A two-byte varint, eight fixed bytes, a length of 2 with its two bytes, then four fixed bytes:
  // the values end at 2, 10, 13 and 17.
  const Bytes data{0x96, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 0x02, 0xAA, 0xBB, 1, 2, 3, 4};
  Cursor cursor(data);
  ASSERT_TRUE(cursor.skip_field(0));
  EXPECT_EQ(cursor.position(), 2u);
  ASSERT_TRUE(cursor.skip_field(1));
  EXPECT_EQ(cursor.position(), 10u);
  ASSERT_TRUE(cursor.skip_field(2));
  EXPECT_EQ(cursor.position(), 13u);
  ASSERT_TRUE(cursor.skip_field(5));
  EXPECT_TRUE(cursor.at_end());
  EXPECT_EQ(error_of(cursor.skip_field(5)), WireError::kTruncatedValue);
  // The cursor has no bytes left here, yet the error is the unsupported type, because the type is
  // judged before the remaining length.
  for (std::uint8_t type : {3, 4, 6, 7}) EXPECT_EQ(error_of(cursor.skip_field(type)), WireError::kUnsupportedWireType);
}

TEST(ProtowireWriters, TagsAndFields) {
  ByteWriter out;
  wire_push_varint_field(out, 1, 5);
  wire_push_bytes_field(out, 2, {});
  wire_push_varint_field(out, 4, 1);
  // 16 * 8 + 2 = 130 no longer fits seven bits, so it becomes 0x82 0x01. No value is written after
  // this key, so the output is compared as raw bytes and not parsed back.
  wire_push_key(out, 16, WireType::kBytes);  // the first field number with a two-byte tag
  wire_push_bytes_field(out, 3, as_bytes("ab"));
  EXPECT_EQ(out.view(), (Bytes{0x08, 0x05, 0x12, 0x00, 0x20, 0x01, 0x82, 0x01, 0x1A, 0x02, 'a', 'b'}));
}

}  // namespace
}  // namespace common::protowire
