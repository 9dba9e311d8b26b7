/*
 * Checks the protobuf wire helpers from both sides: hex inputs go through the varint and field
 * parsers, then the appenders and small value helpers are held to exact output bytes. Accepted and
 * refused varints share one table, while field refusals have their own. Failures are matched by
 * message text, so rewording an error in the codec breaks these cases.
 */
#include "tarvel/wallet/codec/proto.h"

#include <gtest/gtest.h>

#include "common/expected_test_support.h"
#include "common/hex.h"

namespace tarvel::wallet {
namespace {

using common::testing::error_of;

// Dereferences the parse result unchecked, so it is meant for literals known to be valid hex.
common::Bytes hex(std::string_view text) { return *common::from_hex(text); }

TEST(WalletProto, ReadVarint) {
  struct Case {
    const char* input;
    std::uint64_t value;
    std::size_t length;  // 0: fails with "bad varint"
  };
  const Case cases[] = {
      {"00", 0, 1},
      {"7f", 127, 1},
      {"8001", 128, 2},
      {"8000", 0, 2},  // non-minimal is accepted
      {"80808080808080808001", std::uint64_t{1} << 63, 10},
      {"ffffffffffffffffff01", UINT64_MAX, 10},
      {"8080808080808080807f", std::uint64_t{1} << 63, 10},  // the tenth byte gives its lowest bit only
      {"8080808080808080808000", 0, 0},                      // eleven bytes
      {"", 0, 0},
      {"80", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto varint = read_proto_varint(hex(c.input));
    // Zero can mark failure because a varint that was read takes up at least one byte, even for
    // the value 0.
    if (c.length == 0) {
      ASSERT_FALSE(varint.has_value());
      EXPECT_EQ(varint.error().message(), "bad varint");
    } else {
      ASSERT_TRUE(varint.has_value());
      EXPECT_EQ(varint->value, c.value);
      EXPECT_EQ(varint->length, c.length);
    }
  }
}

TEST(WalletProto, ParseFields) {
  EXPECT_TRUE(parse_proto_fields({})->empty());
  // Field 0 varint 5, field 2 bytes "ab", field 2 again varint 1: order and repeats kept.
  auto fields = parse_proto_fields(hex("0005" "12026162" "1001"));
  ASSERT_TRUE(fields.has_value()) << fields.error().message();
  ASSERT_EQ(fields->size(), 3u);
  // Tag 00 is field 0 with wire type 0. Tag 12 is 2 << 3 | 2, length-delimited, and its length
  // byte 02 covers 6162. Tag 10 is 2 << 3 | 0, followed by the value 1.
  EXPECT_EQ((*fields)[0].num, 0u);
  EXPECT_EQ((*fields)[0].u, 5u);
  EXPECT_EQ((*fields)[1].wire, 2);
  EXPECT_EQ((*fields)[1].bytes, hex("6162"));
  EXPECT_EQ((*fields)[2].num, 2u);

  struct Case {
    const char* input;
    const char* error;
  };
  // The low three bits of a tag are the wire type: 09, 0d and 0b are all field 1, with types 1, 5
  // and 3. Input 0a05 promises five bytes and only three follow. Input 08 ends before its value
  // and 80 inside the tag itself, and both count as a bad varint.
  const Case cases[] = {
      {"0a05616263", "short protobuf field"},
      {"0affffffffffffffffff01", "short protobuf field"},  // a length of 2^64 - 1
      {"09", "unsupported protobuf wire type 1"},
      {"0d00000000", "unsupported protobuf wire type 5"},
      {"0b", "unsupported protobuf wire type 3"},
      {"08", "bad varint"},
      {"80", "bad varint"},
  };
  for (const Case& c : cases) {
    auto refused = parse_proto_fields(hex(c.input));
    ASSERT_FALSE(refused.has_value()) << c.input;
    EXPECT_EQ(refused.error().message(), c.error) << c.input;
  }
}

TEST(WalletProto, WritersAndFixed32) {
  common::Bytes out;
  proto_append_varint_field(out, 1, 0);
  proto_append_varint_field(out, 7, 300);
  proto_append_bytes_field(out, 10, hex("ff"));
  proto_append_bytes_field(out, 3, {});
  // Zero values and empty byte strings are written out, not skipped. 300 is 2 * 128 + 44, so it
  // becomes ac 02, with the continuation bit set on the low group.
  EXPECT_EQ(common::to_hex(out), "0800" "38ac02" "5201ff" "1a00");
  const common::Bytes value(32, 7);
  const auto message = proto_bytes_value(value);
  EXPECT_EQ(common::to_hex(common::ByteSpan(message).first(2)), "0a20");
  std::array<std::uint8_t, 32> sevens;
  sevens.fill(7);
  EXPECT_EQ(parse_fixed32_value(message)->value(), sevens);
  // Field 2 alone is no error: the result succeeds and the optional inside is empty. A field 1 of
  // the wrong size, as in the next check, is an error.
  EXPECT_FALSE(parse_fixed32_value(hex("1001"))->has_value());
  EXPECT_EQ(error_of(parse_fixed32_value(proto_bytes_value(common::Bytes(31, 1)))).message(),
            "bad murok encrypted output note");
  EXPECT_EQ(common::to_hex(uint64_to_le(0x0102)), "0201000000000000");
  // The needle occurs at offsets 1 and 3, and the first match must win.
  EXPECT_EQ(index_bytes(hex("0102030203"), hex("0203")), 1u);
  EXPECT_FALSE(index_bytes(hex("0102"), hex("0303")).has_value());
}

}  // namespace
}  // namespace tarvel::wallet
