/*
 * Pins the byte-level behaviour of the protobuf reader and writer: which encodings each form
 * accepts, the exact error texts, and how a walk over fields ends. Single varints are tested
 * first, then writer output against expected bytes, then whole messages. The message tests mostly
 * go through all_fields, which collects what for_each_proto_field visits.
 */
#include "tarvel/protocol/muroknative/proto.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvel::muroknative {
namespace {

using common::Bytes;

// The value follows from 7-bit groups, least significant first: AC 02 is 44 + 2 * 128 = 300. The
// pair 80 00 is read under both forms, since only kCanonical refuses its padding. The longest row
// has ten continuation bytes, so it fails as unterminated before its eleventh byte matters.
TEST(ProtoVarint, Table) {
  const struct {
    Bytes in;
    ProtoForm form;
    std::uint64_t value;
    std::size_t used;
    const char* error;
  } cases[] = {
      {{0x00}, ProtoForm::kCanonical, 0, 1, nullptr},
      {{0x7F, 0xFF}, ProtoForm::kCanonical, 127, 1, nullptr},
      {{0xAC, 0x02}, ProtoForm::kCanonical, 300, 2, nullptr},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, ProtoForm::kCanonical, ~0ull, 10, nullptr},
      {{0x80, 0x00}, ProtoForm::kLenient, 0, 2, nullptr},
      {{0x80, 0x00}, ProtoForm::kCanonical, 0, 0, "non-minimal protobuf varint"},
      {{0xAC, 0x82, 0x00}, ProtoForm::kCanonical, 0, 0, "non-minimal protobuf varint"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, ProtoForm::kLenient, 0, 0, "protobuf varint overflow"},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, ProtoForm::kLenient, 0, 0, "bad protobuf varint"},
      {{0x80}, ProtoForm::kLenient, 0, 0, "bad protobuf varint"},
      {{}, ProtoForm::kLenient, 0, 0, "bad protobuf varint"},
  };
  for (const auto& c : cases) {
    auto got = read_proto_varint(c.in, c.form);
    // A null `error` marks a row that must succeed; in the failing rows `value` and `used` are not
    // compared.
    if (c.error) {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->value, c.value);
      EXPECT_EQ(got->used, c.used);
    }
  }
}

TEST(ProtoVarint, WriterIsMinimalAndRoundTrips) {
  // The values sit on both sides of the length steps: 127 takes one byte and 128 two, 16383 two
  // and 16384 three, while 2^63 and the maximum take ten.
  for (std::uint64_t v : {0ull, 1ull, 127ull, 128ull, 16383ull, 16384ull, 1ull << 63, ~0ull}) {
    common::ByteWriter out;
    write_proto_varint(out, v);
    EXPECT_EQ(out.size(), proto_varint_length(v));
    // Reading back under kCanonical makes a padded encoding fail even though its value would be
    // right.
    auto back = read_proto_varint(out.view(), ProtoForm::kCanonical);
    ASSERT_TRUE(back) << v;
    EXPECT_EQ(back->value, v);
  }
}

TEST(ProtoCanonicalCheck, MatchesOnlyTheWritersBytes) {
  common::ByteWriter out;
  write_proto_varint_field(out, 1, 300);
  write_proto_bytes_field(out, 20, common::as_bytes("ab"));
  const Bytes message = out.take();
  // Field 1 as a varint has key 1 * 8 + 0 = 08. Field 20 as bytes has key 20 * 8 + 2 = 162, which
  // no longer fits in seven bits and becomes A2 01.
  EXPECT_EQ(message, (Bytes{0x08, 0xAC, 0x02, 0xA2, 0x01, 0x02, 'a', 'b'}));
  EXPECT_TRUE(ProtoCanonicalCheck(message).varint_field(1, 300).bytes_field(20, common::as_bytes("ab")).matches());

  const struct {
    const char* name;
    bool (*check)(common::ByteSpan);
  } mismatches[] = {
      {"other value", [](common::ByteSpan m) { return ProtoCanonicalCheck(m).varint_field(1, 301).bytes_field(20, common::as_bytes("ab")).matches(); }},
      {"other field", [](common::ByteSpan m) { return ProtoCanonicalCheck(m).varint_field(2, 300).bytes_field(20, common::as_bytes("ab")).matches(); }},
      {"other payload", [](common::ByteSpan m) { return ProtoCanonicalCheck(m).varint_field(1, 300).bytes_field(20, common::as_bytes("ac")).matches(); }},
      {"bytes left over", [](common::ByteSpan m) { return ProtoCanonicalCheck(m).varint_field(1, 300).matches(); }},
      {"past the end", [](common::ByteSpan m) {
         return ProtoCanonicalCheck(m).varint_field(1, 300).bytes_field(20, common::as_bytes("ab")).varint_field(3, 0).matches();
       }},
  };
  // Each row departs from the matching chain above in one place, so a failure names the difference
  // that went unnoticed.
  for (const auto& c : mismatches) EXPECT_FALSE(c.check(message)) << c.name;
  // A non-minimal varint of the same value is another byte form.
  EXPECT_FALSE(ProtoCanonicalCheck(Bytes{0x08, 0x81, 0x00}).varint_field(1, 1).matches());
}

// All fields of a message, through the streaming reader.
common::Result<std::vector<ProtoField>> all_fields(common::ByteSpan data, ProtoForm form = ProtoForm::kLenient) {
  std::vector<ProtoField> fields;
  auto status = for_each_proto_field(data, form, [&](const ProtoField& f) -> common::Status {
    // The copy still borrows its `bytes` from `data`, so the message must outlive the returned
    // vector.
    fields.push_back(f);
    return {};
  });
  if (!status) return common::fail(status.error());
  return fields;
}

TEST(ProtoFields, SplitsAndSkips) {
  // The value 96 01 is 22 + 1 * 128 = 150. Both fixed-width fields sit between others, so a wrong
  // skip length would break the fields after them.
  const Bytes message{0x08, 0x96, 0x01,                    // field 1 varint 150
                      0x11, 1, 2, 3, 4, 5, 6, 7, 8,        // field 2 fixed64
                      0x1A, 0x02, 0xAA, 0xBB,              // field 3 bytes
                      0x25, 1, 2, 3, 4,                    // field 4 fixed32
                      0x1A, 0x00};                         // field 3 again, empty
  auto fields = all_fields(message);
  ASSERT_TRUE(fields) << fields.error().message();
  ASSERT_EQ(fields->size(), 5u);
  EXPECT_EQ((*fields)[0].u, 150u);
  EXPECT_EQ((*fields)[1].wire, WireType::kFixed64);
  // A fixed64 payload is stepped over and not decoded, so `u` keeps its default.
  EXPECT_EQ((*fields)[1].u, 0u);
  EXPECT_EQ(Bytes((*fields)[2].bytes.begin(), (*fields)[2].bytes.end()), (Bytes{0xAA, 0xBB}));
  EXPECT_EQ((*fields)[3].wire, WireType::kFixed32);
  // A repeated field number comes out as a separate field; merging or taking the last one is left
  // to the visitor.
  EXPECT_EQ((*fields)[4].num, 3u);
  EXPECT_TRUE((*fields)[4].bytes.empty());
}

// A key is number * 8 + wire type, so 0B is field 1 with type 3. The byte 07 has both number 0 and
// an undefined type, and the number is what gets reported. The row with the ten-byte length claims
// 2^64 - 1 bytes: the varint itself is valid, and the length must be refused without wrapping
// around.
TEST(ProtoFields, Errors) {
  const struct {
    Bytes in;
    const char* error;
  } cases[] = {
      {{0x00}, "bad protobuf field number"},
      {{0x07}, "bad protobuf field number"},
      {{0x09, 1, 2, 3}, "short protobuf fixed64"},
      {{0x0D, 1, 2}, "short protobuf fixed32"},
      {{0x0A, 0x05, 1, 2}, "short protobuf bytes"},
      {{0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, "short protobuf bytes"},
      {{0x0B}, "unsupported protobuf wire type 3"},
      {{0x0C}, "unsupported protobuf wire type 4"},
      {{0x0E}, "unsupported protobuf wire type 6"},
      {{0x08}, "bad protobuf varint"},
  };
  for (const auto& c : cases) {
    auto got = all_fields(c.in);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message(), c.error);
  }
  // A field number beyond the protobuf range is refused only in the canonical form.
  const Bytes big_field{0x88, 0x80, 0x80, 0x80, 0x10, 0x01};  // field 2^29 + 1, varint 1
  // The tag is 8 + 16 * 2^28 = 2^32 + 8, and shifting it right by three gives 2^29 + 1. Cut to 32
  // bits it would be 8, the key of field 1.
  EXPECT_TRUE(all_fields(big_field));
  auto canonical = all_fields(big_field, ProtoForm::kCanonical);
  ASSERT_FALSE(canonical);
  EXPECT_EQ(canonical.error().message(), "protobuf field number out of range");
}

TEST(ProtoFields, VisitorErrorStopsTheWalk) {
  const Bytes message{0x08, 0x01, 0x10, 0x02, 0x18, 0x03};
  std::vector<std::uint64_t> seen;
  auto status = for_each_proto_field(message, ProtoForm::kLenient, [&](const ProtoField& f) -> common::Status {
    // The number is recorded before the check, so the refused field 2 appears in `seen` while
    // field 3 must not.
    seen.push_back(f.num);
    if (f.num == 2) return common::fail("stop at {}", f.num);
    return {};
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "stop at 2");
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));
}

}  // namespace
}  // namespace tarvel::muroknative
